"""ML-KEM-768 encapsulation (FIPS 203), the server's half of the hybrid key
exchange, for test servers that must answer it correctly: no Python package
here has ML-KEM. Slow and not constant-time; for tests only."""

import hashlib
import os

N, Q, K, ETA1, ETA2, DU, DV = 256, 3329, 3, 2, 2, 10, 4


def _bitrev7(i):
    return int(f"{i:07b}"[::-1], 2)


ZETAS = [pow(17, _bitrev7(i), Q) for i in range(128)]
GAMMAS = [pow(17, 2 * _bitrev7(i) + 1, Q) for i in range(128)]


def _ntt(f):
    f = list(f)
    k = 1
    length = 128
    while length >= 2:
        for start in range(0, N, 2 * length):
            zeta = ZETAS[k]
            k += 1
            for j in range(start, start + length):
                t = zeta * f[j + length] % Q
                f[j + length] = (f[j] - t) % Q
                f[j] = (f[j] + t) % Q
        length //= 2
    return f


def _ntt_inverse(f):
    f = list(f)
    k = 127
    length = 2
    while length <= 128:
        for start in range(0, N, 2 * length):
            zeta = ZETAS[k]
            k -= 1
            for j in range(start, start + length):
                t = f[j]
                f[j] = (t + f[j + length]) % Q
                f[j + length] = zeta * (f[j + length] - t) % Q
        length *= 2
    return [x * 3303 % Q for x in f]


def _multiply(f, g):
    h = [0] * N
    for i in range(128):
        a0, a1, b0, b1 = f[2 * i], f[2 * i + 1], g[2 * i], g[2 * i + 1]
        h[2 * i] = (a0 * b0 + a1 * b1 * GAMMAS[i]) % Q
        h[2 * i + 1] = (a0 * b1 + a1 * b0) % Q
    return h


def _add(f, g):
    return [(a + b) % Q for a, b in zip(f, g)]


def _bits(data):
    return [(byte >> i) & 1 for byte in data for i in range(8)]


def _encode(f, d):
    bits = [(x >> j) & 1 for x in f for j in range(d)]
    return bytes(sum(bits[8 * i + j] << j for j in range(8)) for i in range(len(bits) // 8))


def _decode12(data):
    bits = _bits(data)
    return [sum(bits[12 * i + j] << j for j in range(12)) % Q for i in range(N)]


def _compress(f, d):
    return [((x << d) + Q // 2) // Q % (1 << d) for x in f]


def _sample_ntt(seed):
    stream = hashlib.shake_128(seed).digest(3 * 1024)
    a, at = [], 0
    while len(a) < N:
        c0, c1, c2 = stream[at:at + 3]
        at += 3
        d1, d2 = c0 + 256 * (c1 % 16), c1 // 16 + 16 * c2
        if d1 < Q:
            a.append(d1)
        if d2 < Q and len(a) < N:
            a.append(d2)
    return a


def _cbd(data, eta):
    bits = _bits(data)
    return [(sum(bits[2 * i * eta + j] for j in range(eta))
             - sum(bits[2 * i * eta + eta + j] for j in range(eta))) % Q for i in range(N)]


def _prf(seed, counter, eta):
    return hashlib.shake_256(seed + bytes([counter])).digest(64 * eta)


def encapsulate(public_key: bytes, m: bytes = None):
    """(shared secret, ciphertext) for an encapsulation key of 1184 bytes."""
    assert len(public_key) == 384 * K + 32
    m = m or os.urandom(32)
    g = hashlib.sha3_512(m + hashlib.sha3_256(public_key).digest()).digest()
    secret, r = g[:32], g[32:]
    t_hat = [_decode12(public_key[384 * i:384 * (i + 1)]) for i in range(K)]
    rho = public_key[384 * K:]
    a_hat = [[_sample_ntt(rho + bytes([j, i])) for j in range(K)] for i in range(K)]
    y = [_cbd(_prf(r, i, ETA1), ETA1) for i in range(K)]
    e1 = [_cbd(_prf(r, K + i, ETA2), ETA2) for i in range(K)]
    e2 = _cbd(_prf(r, 2 * K, ETA2), ETA2)
    y_hat = [_ntt(p) for p in y]
    u = []
    for i in range(K):
        total = [0] * N
        for j in range(K):
            total = _add(total, _multiply(a_hat[j][i], y_hat[j]))
        u.append(_add(_ntt_inverse(total), e1[i]))
    total = [0] * N
    for j in range(K):
        total = _add(total, _multiply(t_hat[j], y_hat[j]))
    mu = [bit * 1665 for bit in _bits(m)]
    v = _add(_add(_ntt_inverse(total), e2), mu)
    ciphertext = b"".join(_encode(_compress(p, DU), DU) for p in u) + _encode(_compress(v, DV), DV)
    return secret, ciphertext
