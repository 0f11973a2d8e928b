"""NumPy arrays in and out of the core's matrices, vectors and meshes, through
the module's own typemaps (built into the array harness module): shapes,
element types, strides, failures, overload precedences and the parallel copy
of matrix rows."""

import sys
import threading
import time

import numpy as np
import pytest



def exact(result, expected):
    """Same shape, float64 or complex128, and the same numbers bit for bit."""
    expected = np.asarray(expected)
    assert result.shape == expected.shape
    assert result.dtype == (np.complex128 if np.iscomplexobj(expected) else np.float64)
    assert result.flags.c_contiguous and result.flags.owndata
    assert np.array_equal(result, expected)


class Tagged(np.ndarray):
    """A subclass of NumPy's array, as libraries make them."""


RNG = np.random.default_rng(5)
BLOCK = RNG.standard_normal((7, 5))

# Arrays that NumPy hands over with other strides, orders, types or flags:
# each must give the same matrix as its row-major float64 copy.
LAYOUTS = {
    "transposed": BLOCK.T,
    "sliced": BLOCK[::2, 1::2],
    "reversed": BLOCK[::-1, ::-1],
    "column-major": np.asfortranarray(BLOCK),
    "read-only": np.frombuffer(BLOCK.tobytes(), dtype=np.float64).reshape(BLOCK.shape),
    "big-endian": BLOCK.astype(">f8"),
    "int64": np.arange(12, dtype=np.int64).reshape(3, 4) - 5,
    "bool": np.array([[True, False, True]]),
    "float32": np.linspace(-1, 1, 6, dtype=np.float32).reshape(2, 3),
    "subclass": BLOCK[:2].view(Tagged),
    "one column": BLOCK[:, 2:3],
}


@pytest.mark.parametrize("name", sorted(LAYOUTS))
def test_matrix_from_any_layout(harness, name):
    array = LAYOUTS[name]
    exact(harness.matrix(array), np.array(array, dtype=np.float64))
    exact(harness.matrix_by_value(array), np.array(array, dtype=np.float64))


@pytest.mark.parametrize(
    "argument, expected",
    [
        (np.arange(6.0), np.arange(6.0).reshape(1, 6)),   # a flat array is one row
        (np.zeros((0, 6)), np.zeros((0, 0))),             # any zero dimension: the empty matrix
        (np.zeros((4, 0)), np.zeros((0, 0))),
        (np.zeros(0), np.zeros((0, 0))),
        (2.5, [[2.5]]),                                   # numbers are 1 x 1 matrices
        (3, [[3.0]]),
        (np.float64(-0.5), [[-0.5]]),
        (np.int32(7), [[7.0]]),
    ],
)
def test_matrix_shapes(harness, argument, expected):
    exact(harness.matrix(argument), expected)


@pytest.mark.parametrize(
    "argument, error, reason",
    [
        (np.ones((2, 2), dtype=complex), TypeError, "Cannot cast array data"),
        (np.ones((2, 2, 2)), ValueError, "an array of 1 or 2 dimensions is expected, not 3"),
        (np.array(1.0), ValueError, "an array of 1 or 2 dimensions is expected, not 0"),
        ([1.0, 2.0], TypeError, "must be real number, not list"),
        ("1", TypeError, "must be real number, not str"),
        (np.array(["a", "b"]), TypeError, "Cannot cast array data"),
    ],
)
def test_matrix_refused(harness, argument, error, reason):
    with pytest.raises(error) as caught:
        harness.matrix(argument)
    assert str(caught.value).startswith("in method 'matrix', argument 1 of type 'MatrixNd const &': ")
    assert reason in str(caught.value)


def test_results_are_new_arrays(harness):
    source = BLOCK.copy()
    first = harness.matrix(source)
    assert not np.shares_memory(first, source)
    first[0, 0] = 99.0
    source[1, 1] = 98.0
    exact(harness.matrix(BLOCK), BLOCK)
    exact(harness.matrix_reference(BLOCK), BLOCK)


@pytest.fixture
def threads(harness):
    saved = harness.threads()
    yield harness.set_threads
    harness.set_threads(saved)


@pytest.mark.parametrize("thread_count", [1, 2, 3, 8, 64])
@pytest.mark.parametrize("rows", [1, 2, 3, 10, 1001])
def test_parallel_row_copy_covers_every_row_once(harness, threads, thread_count, rows):
    # Rows are split into min(rows, threads) blocks [i n/k, (i+1) n/k); a row
    # copied twice, missed or shifted would show as a wrong or uninitialised
    # value.  Each value encodes its row and column.
    threads(thread_count)
    array = np.arange(rows)[:, None] * 1000.0 + np.arange(6)[None, :] + 0.25
    exact(harness.matrix(array), array)
    exact(harness.matrix(array[::-1].T.copy().T), array[::-1])
    exact(harness.matrix_sequence(array, 3), np.stack([i * array for i in range(3)]))


def test_matrix_sequences(harness):
    m = np.arange(6.0).reshape(2, 3)
    exact(harness.matrix_sequence(m, 1), 0 * m)          # one matrix: 2-D
    exact(harness.matrix_sequence(m, 2), np.stack([0 * m, m]))
    exact(harness.matrix_sequence(m, 0), np.zeros((0, 0)))
    exact(harness.matrix_sequence(np.zeros((0, 3)), 2), np.zeros((2, 0, 0)))
    with pytest.raises(RuntimeError, match="matrix 1 is 3 x 3, matrix 0 is 2 x 3"):
        harness.ragged_sequence()


@pytest.mark.parametrize("function", ["vector_nd", "vector_double"])
@pytest.mark.parametrize(
    "argument, expected",
    [
        (np.arange(6.0), np.arange(6.0)[:, None]),
        (np.arange(6.0).reshape(2, 3).T, np.array([0.0, 3, 1, 4, 2, 5])[:, None]),  # row-major order
        (np.arange(4, dtype=np.int16), np.arange(4.0)[:, None]),
        (4.5, [[4.5]]),
        (np.zeros(0), np.zeros((0, 1))),
    ],
)
def test_vectors(harness, function, argument, expected):
    exact(getattr(harness, function)(argument), expected)


@pytest.mark.parametrize("function", ["vector_nd", "vector_double"])
def test_vectors_refused(harness, function):
    with pytest.raises(ValueError, match="an array of 1 or 2 dimensions is expected, not 3"):
        getattr(harness, function)(np.zeros((1, 1, 1)))
    with pytest.raises(TypeError, match="must be real number, not tuple"):
        getattr(harness, function)((1.0, 2.0))


@pytest.mark.parametrize(
    "argument, expected",
    [
        (np.array([1.0, 2.0, 3.0]), [1.0, 2.0, 3.0]),
        (np.array([[1.0], [2.0], [3.0]]), [1.0, 2.0, 3.0]),
        (np.arange(6.0), [0.0, 1.0, 2.0]),                           # the first three values
        (np.arange(10.0).reshape(5, 2), [0.0, 2.0, 4.0]),            # of the first column
        (np.arange(9.0)[::3], [0.0, 3.0, 6.0]),
        (np.array([1, 2, 3], dtype=np.uint8), [1.0, 2.0, 3.0]),
    ],
)
def test_fixed_vectors(harness, argument, expected):
    exact(harness.vector3(argument), np.array(expected)[:, None])
    exact(harness.flat_vector3(argument), np.array(expected))


@pytest.mark.parametrize(
    "argument, error, reason",
    [
        ([1.0, 2.0, 3.0], TypeError, "a NumPy array is expected, not list"),
        (1.0, TypeError, "a NumPy array is expected, not float"),
        (np.zeros(2), ValueError, "3 values along the first axis are expected, the array has shape (2,)"),
        (np.zeros((1, 3)), ValueError, "the array has shape (1, 3)"),
        (np.zeros((3, 0)), ValueError, "the array has shape (3, 0)"),
        (np.zeros(3, dtype=complex), TypeError, "Cannot cast array data"),
        (np.zeros((3, 1, 1)), ValueError, "not 3"),
    ],
)
def test_fixed_vectors_refused(harness, argument, error, reason):
    with pytest.raises(error) as caught:
        harness.vector3(argument)
    assert str(caught.value).startswith("in method 'vector3', argument 1 of type 'StaticVector< 3 > const &': ")
    assert reason in str(caught.value)


def test_fixed_vector_results(harness):
    exact(harness.vector4(np.arange(4.0)), np.arange(4.0)[:, None])
    exact(harness.flat_vector2(1.5, -2.0), [1.5, -2.0])
    exact(harness.flat_complex_vector3(1.0, -1.0), [1 - 1j, 2 - 2j, 3 - 3j])


@pytest.mark.parametrize(
    "function, argument, expected",
    [
        ("mesh1", np.arange(5.0), np.arange(5.0)[:, None]),
        ("mesh2", np.arange(12.0).reshape(3, 4).T, np.arange(12.0).reshape(3, 4).T),
        ("mesh3", np.arange(24.0).reshape(2, 3, 4).transpose(2, 0, 1), np.arange(24.0).reshape(2, 3, 4).transpose(2, 0, 1)),
        ("mesh3", np.zeros((0, 3, 2)), np.zeros((0, 3, 2))),
        ("mesh3", np.ones((2, 2, 2), dtype=np.float32), np.ones((2, 2, 2))),
        ("complex_mesh1", np.array([1 + 2j, -3j]), np.array([[1 + 2j], [-3j]])),
        ("complex_mesh2", np.arange(6.0).reshape(2, 3) * (1 + 1j), np.arange(6.0).reshape(2, 3) * (1 + 1j)),
        ("complex_mesh3", np.arange(8.0).reshape(2, 2, 2), np.arange(8.0).reshape(2, 2, 2) + 0j),
        ("complex_vector", np.array([1j, 2, 3 - 1j])[::-1], np.array([[3 - 1j], [2], [1j]])),
    ],
)
def test_meshes_and_complex_vectors(harness, function, argument, expected):
    exact(getattr(harness, function)(argument), expected)


@pytest.mark.parametrize(
    "function, argument, error, reason",
    [
        ("mesh3", np.zeros((2, 2)), ValueError, "an array of 3 dimensions is expected, not 2"),
        ("mesh1", np.zeros((2, 2)), ValueError, "an array of 1 dimensions is expected, not 2"),
        ("mesh2", np.zeros((2, 2), dtype=complex), TypeError, "Cannot cast array data"),
        ("mesh2", [[1.0]], TypeError, "a NumPy array is expected, not list"),
        ("complex_mesh2", 1j, TypeError, "a NumPy array is expected, not complex"),
        ("complex_vector", np.zeros((2, 1), dtype=complex), ValueError, "not 2"),
    ],
)
def test_meshes_refused(harness, function, argument, error, reason):
    with pytest.raises(error) as caught:
        getattr(harness, function)(argument)
    assert str(caught.value).startswith("in method '%s', argument 1 of type '" % function)
    assert reason in str(caught.value)


def test_mesh_outside_element_is_zero(harness):
    assert harness.mesh3_outside(np.full((2, 2, 2), 7.0)) == 0.0


def test_results_with_two_values(harness):
    E, B = harness.field(2.0)
    exact(E, [2.0, 4.0, 6.0])
    exact(B, [8.0, 10.0, 12.0])
    E, B = harness.complex_field(1.0)
    exact(E, [1 + 1j, 2 + 1j, 3 + 1j])
    exact(B, [1j, 2j, 3j])
    fields = harness.fields(BLOCK[:, :3], BLOCK[:, 2:])
    assert isinstance(fields, list) and len(fields) == 2
    exact(fields[0], BLOCK[:, :3])
    exact(fields[1], BLOCK[:, 2:])


@pytest.mark.parametrize(
    "function, argument, candidate",
    [
        # a matrix candidate is tested before a number candidate: floats (also
        # NumPy's float64) become 1 x 1 matrices, integers reach the number
        ("matrix_or_number", 2.5, 1),
        ("matrix_or_number", np.float64(2.5), 1),
        ("matrix_or_number", np.ones(3, dtype=int), 1),
        ("matrix_or_number", 3, 2),
        ("matrix_or_number", True, 2),
        # a vector candidate has no test and comes after the number
        ("vector_or_number", 3.0, 2),
        ("vector_or_number", np.ones(3), 1),
        # real meshes before complex ones
        ("real_or_complex_mesh", np.ones((2, 2, 2)), 1),
        ("real_or_complex_mesh", np.ones((2, 2, 2), dtype=np.float32), 1),
        ("real_or_complex_mesh", np.ones((2, 2, 2), dtype=complex), 2),
    ],
)
def test_dispatch_precedence(harness, function, argument, candidate):
    assert getattr(harness, function)(argument) == candidate


def test_parallel_copy_keeps_the_interpreter_lock(harness, threads):
    # Another Python thread runs only when this one lets go of the lock: with
    # a switch interval of minutes, that happens in blocking calls alone.  The
    # copy's workers touch raw memory only, so the calling thread keeps the
    # lock while it waits for them and no other thread can change the array.
    threads(4)
    big = np.ones((400_000, 6))
    counter, stop = [0], [False]

    def spin():
        while not stop[0]:
            counter[0] += 1
            time.sleep(0)

    def wait_for_a_turn(seen):
        # However late a loaded machine runs the other thread: the bound only
        # ends the test if that thread is dead.
        give_up = time.monotonic() + 30
        while counter[0] == seen and time.monotonic() < give_up:
            time.sleep(0.001)
        return counter[0]

    saved = sys.getswitchinterval()
    sys.setswitchinterval(600)
    worker = threading.Thread(target=spin)
    try:
        worker.start()
        before = wait_for_a_turn(0)
        result = harness.matrix(big)
        after_copy = counter[0]
        assert wait_for_a_turn(after_copy) > after_copy  # the other thread is alive
        assert after_copy == before                       # but did not run during the copy
        assert result.shape == big.shape
    finally:
        stop[0] = True
        worker.join()
        sys.setswitchinterval(saved)
