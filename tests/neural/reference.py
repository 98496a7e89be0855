"""A pure-Python Petri-net firing estimator on a pure-Python ChaCha12, written from their
descriptions: the 64-bit seed expands through PCG32 into the key, outputs are pairs of keystream
words (low first), a draw is (x >> 11) * 2^-53, drawn pass by pass. Slow; for small cases."""

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF


def seed_key_words(seed):
    state, words = seed, []
    for _ in range(8):
        old = state
        state = (old * 6364136223846793005 + 11634580027462260723) & MASK64
        xorshifted = (((old >> 18) ^ old) >> 27) & MASK32
        rot = old >> 59
        words.append(((xorshifted >> rot) | (xorshifted << ((-rot) & 31))) & MASK32)
    return words


def _rotl(v, n):
    return ((v << n) | (v >> (32 - n))) & MASK32


def _quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & MASK32
    s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & MASK32
    s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & MASK32
    s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & MASK32
    s[b] = _rotl(s[b] ^ s[c], 7)


def chacha12_block(key_words, counter):
    start = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *key_words,
             counter & MASK32, counter >> 32, 0, 0]
    s = list(start)
    for _ in range(6):
        _quarter(s, 0, 4, 8, 12)
        _quarter(s, 1, 5, 9, 13)
        _quarter(s, 2, 6, 10, 14)
        _quarter(s, 3, 7, 11, 15)
        _quarter(s, 0, 5, 10, 15)
        _quarter(s, 1, 6, 11, 12)
        _quarter(s, 2, 7, 8, 13)
        _quarter(s, 3, 4, 9, 14)
    return [(x + y) & MASK32 for x, y in zip(s, start)]


def outputs(seed):
    """The generator's 64-bit outputs, one after the other."""
    key, counter = seed_key_words(seed), 0
    while True:
        words = chacha12_block(key, counter)
        counter += 1
        for k in range(0, 16, 2):
            yield words[k] | (words[k + 1] << 32)


def sample_firing(p_fire, n_passes, seed, antithetic):
    q = [min(1.0, max(0.0, p)) if p == p else p for p in p_fire]
    counts = [0] * len(q)
    draws = outputs(seed)

    def uniform():
        return (next(draws) >> 11) * 2.0**-53

    if n_passes < 2 or not antithetic:
        for _ in range(n_passes):
            for i, qi in enumerate(q):
                counts[i] += uniform() < qi
    else:
        pairs = (n_passes + 1) // 2
        for j in range(pairs):
            for i, qi in enumerate(q):
                u = uniform()
                counts[i] += u < qi
                if not (n_passes % 2 == 1 and j == pairs - 1):
                    counts[i] += 1.0 - u < qi
    return [c / max(n_passes, 1) for c in counts]
