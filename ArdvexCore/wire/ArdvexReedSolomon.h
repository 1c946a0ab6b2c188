#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ardvex::wire {

// Systematic Cauchy Reed-Solomon erasure code over GF(2^8) (polynomial
// 0x11D): k data blocks are sent as they are, m parity blocks are added, and
// any k of the k + m blocks rebuild the data. Each byte position is coded on
// its own. The parity matrix is P[r][c] = inv((k + r) XOR c); sender and
// receiver must agree on it to the bit.
//
// Block index space: 0 ... k-1 are the data blocks, k + r is parity block r.
//
// A plain value: after `make` nothing is shared but the field's read-only
// tables, so any thread may use it. `make` allocates the matrix; the
// `...Into` forms with a `DecodeWorkspace` allocate nothing and are what the
// receive thread uses.
class ArdvexReedSolomon {
 public:
  struct Received {
    int index = 0;
    std::vector<uint8_t> block;
    bool operator==(const Received&) const = default;
  };
  // The same without owning the bytes.
  struct ReceivedRef {
    int index = 0;
    std::span<const uint8_t> block;
  };

  // Room for the two k x k matrices of one decode, for every k the code
  // accepts (k <= 255). Made once by a long-lived owner; 128 KiB.
  class DecodeWorkspace {
   public:
    DecodeWorkspace();

   private:
    friend class ArdvexReedSolomon;
    std::vector<uint8_t> matrix_;
    std::vector<uint8_t> inverse_;
  };

  // Nothing when k < 1, m < 1 or k + m > 256.
  static std::optional<ArdvexReedSolomon> make(int k, int m);

  int k() const { return k_; }
  int m() const { return m_; }
  // m rows of k bytes.
  const std::vector<std::vector<uint8_t>>& parity() const { return parity_; }

  // The m parity blocks of k data blocks of exactly blockBytes each; nothing
  // for another block count or length.
  std::optional<std::vector<std::vector<uint8_t>>> encode(const std::vector<std::vector<uint8_t>>& data,
                                                          size_t blockBytes) const;
  // Same, into m caller-provided blocks of blockBytes each (overwritten).
  bool encodeInto(std::span<const std::span<const uint8_t>> data, size_t blockBytes,
                  std::span<const std::span<uint8_t>> parityOut) const;

  // Rebuilds the k data blocks, in index order, from the first k received
  // entries (later ones are never looked at). Nothing with fewer than k
  // entries, a block of another length, an index outside 0 ... k+m-1, or a
  // repeated index among the first k.
  std::optional<std::vector<std::vector<uint8_t>>> decode(std::span<const Received> received,
                                                          size_t blockBytes) const;
  // Same, without allocating: dataOut has k entries; entry d is either empty
  // (data block d is not wanted and is not computed) or exactly blockBytes
  // long and receives data block d.
  bool decodeInto(std::span<const ReceivedRef> received, size_t blockBytes,
                  std::span<const std::span<uint8_t>> dataOut, DecodeWorkspace& workspace) const;

  // Gauss-Jordan inverse of the n x n matrix stored row by row; nothing when
  // it is singular or the storage is not n * n bytes.
  static std::optional<std::vector<uint8_t>> invert(std::span<const uint8_t> matrix, int n);
  // In place: `matrix` (n * n bytes) is destroyed, `inverse` (n * n bytes)
  // receives the result. False when singular.
  static bool invertInto(std::span<uint8_t> matrix, std::span<uint8_t> inverse, int n);

  bool operator==(const ArdvexReedSolomon&) const = default;

 private:
  ArdvexReedSolomon(int k, int m, std::vector<std::vector<uint8_t>> parity)
      : k_(k), m_(m), parity_(std::move(parity)) {}

  int k_ = 0;
  int m_ = 0;
  std::vector<std::vector<uint8_t>> parity_;
};

}  // namespace ardvex::wire
