#ifndef ZELVO_ELEMENTS_BOUNDLESS_HPP
#define ZELVO_ELEMENTS_BOUNDLESS_HPP

// Marker base of the elements whose field is not confined to their length
// (bends, solenoids, coils, toroidal harmonics, the space-charge field map).
// A volume tests for it when it places an element: such a field is summed
// everywhere, not only between the element's entrance and exit.
class Boundless {};

#endif
