// The default mesh arguments: zero meshes of 4 nodes per axis, built when
// the library is loaded and only read afterwards.
#include "numerics/mesh1d.hpp"
#include "numerics/mesh2d.hpp"
#include "numerics/mesh3d.hpp"

const Mesh1d DefaultMesh1d(4);
const Mesh2d DefaultMesh2d(4, 4);
const Mesh3d DefaultMesh3d(4, 4, 4);
const ComplexMesh1d DefaultComplexMesh1d(4);
const ComplexMesh2d DefaultComplexMesh2d(4, 4);
const ComplexMesh3d DefaultComplexMesh3d(4, 4, 4);
