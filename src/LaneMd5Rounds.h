// MD5's four round functions and the rotation in plain GCC vector
// operations, for the lane units whose instruction set has no single
// instruction for them (the 128-bit and the AVX2 unit; the AVX-512 unit has
// its own). A unit's Lanes derives from PlainRounds<V>. Included inside
// `namespace { ... }` by the LaneMd5*.cpp units, each built for its own
// instruction set, so no unit's code is ever taken for another's.

template <typename V>
struct PlainRounds {
    static V F(V b, V c, V d) { return d ^ (b & (c ^ d)); }
    static V Gf(V b, V c, V d) { return c ^ (d & (b ^ c)); }
    static V H(V b, V c, V d) { return b ^ c ^ d; }
    static V I(V b, V c, V d) { return c ^ (b | ~d); }
    template <int s>
    static V rotl(V x)
    {
        return (x << s) | (x >> (32 - s));
    }
};
