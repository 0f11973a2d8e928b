#include "elements/drift.hpp"

// Out of line, so that the class has one home for its virtual table.
Drift::~Drift() = default;
