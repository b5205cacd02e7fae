"""Plain-Python 32-bit Mersenne Twister (MT19937), seeded from one 32-bit value."""

_N = 624
_M = 397
_MATRIX_A = 0x9908B0DF
_UPPER_MASK = 0x80000000
_LOWER_MASK = 0x7FFFFFFF
_MASK32 = 0xFFFFFFFF


class MT19937:
    """The standard MT19937 engine; `next_u32` yields its tempered 32-bit outputs."""

    def __init__(self, seed):
        # Two's-complement bit pattern of the seed: -1 seeds like 4294967295.
        state = [seed % 2**32]
        for i in range(1, _N):
            prev = state[i - 1]
            state.append((1812433253 * (prev ^ (prev >> 30)) + i) & _MASK32)
        self._state = state
        # The first draw regenerates the whole block.
        self._index = _N

    def _twist(self):
        mt = self._state
        for i in range(_N):
            y = (mt[i] & _UPPER_MASK) | (mt[(i + 1) % _N] & _LOWER_MASK)
            value = mt[(i + _M) % _N] ^ (y >> 1)
            if y & 1:
                value ^= _MATRIX_A
            mt[i] = value
        self._index = 0

    def next_u32(self):
        if self._index >= _N:
            self._twist()
        y = self._state[self._index]
        self._index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y & _MASK32
