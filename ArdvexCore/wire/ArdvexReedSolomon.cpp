/*
 * Computes parity blocks as weighted sums of the data blocks in GF(2^8), and gets lost data back
 * by solving the same equations. make fixes the weights once; encodeInto applies them, while
 * decodeInto collects the row of each received block, has invertInto invert that matrix and
 * multiplies the received blocks by the result. encode, decode and invert wrap the Into forms with
 * storage of their own and turn false into an empty optional. A decode overwrites its workspace,
 * so decodes running at the same time need one each.
 */
#include "ArdvexCore/wire/ArdvexReedSolomon.h"

#include <algorithm>
#include <cstring>

#include "ArdvexCore/wire/ArdvexGaloisField.h"

namespace ardvex::wire {
namespace {

using GF = ArdvexGaloisField;

constexpr int kMaxK = 255;  // k + m <= 256 with m >= 1

}  // namespace

ArdvexReedSolomon::DecodeWorkspace::DecodeWorkspace()
    : matrix_(size_t{kMaxK} * kMaxK), inverse_(size_t{kMaxK} * kMaxK) {}

std::optional<ArdvexReedSolomon> ArdvexReedSolomon::make(int k, int m) {
  // Row elements k + r must fit a byte, hence the limit of 256. For k = 4, m = 2 the rows are
  // inv(4), inv(5), inv(6), inv(7) and inv(5), inv(4), inv(7), inv(6).
  if (k < 1 || m < 1 || k + m > 256) return std::nullopt;
  std::vector<std::vector<uint8_t>> parity(static_cast<size_t>(m), std::vector<uint8_t>(static_cast<size_t>(k)));
  for (int r = 0; r < m; ++r) {
    for (int c = 0; c < k; ++c) {
      // A Cauchy matrix with row elements k + r and column elements c; they
      // never meet because c < k <= k + r <= 255, so the XOR is never 0.
      parity[r][c] = GF::inv(static_cast<uint8_t>((k + r) ^ c));
    }
  }
  return ArdvexReedSolomon(k, m, std::move(parity));
}

bool ArdvexReedSolomon::encodeInto(std::span<const std::span<const uint8_t>> data, size_t blockBytes,
                                   std::span<const std::span<uint8_t>> parityOut) const {
  // Every size is checked before the first write, so a false return leaves parityOut untouched.
  if (data.size() != static_cast<size_t>(k_) || parityOut.size() != static_cast<size_t>(m_)) return false;
  for (auto block : data) {
    if (block.size() != blockBytes) return false;
  }
  for (auto block : parityOut) {
    if (block.size() != blockBytes) return false;
  }
  // Row by row over whole blocks: each pass is one kernel call over
  // blockBytes, and a group of 1.3 KB blocks stays in L1 throughout.
  for (int r = 0; r < m_; ++r) {
    std::span<uint8_t> out = parityOut[r];
    // mulAdd adds to what is already there, so each row must start from zero.
    if (blockBytes) std::memset(out.data(), 0, blockBytes);
    for (int c = 0; c < k_; ++c) GF::mulAdd(out, data[c], parity_[r][c]);
  }
  return true;
}

std::optional<std::vector<std::vector<uint8_t>>> ArdvexReedSolomon::encode(
    const std::vector<std::vector<uint8_t>>& data, size_t blockBytes) const {
  if (data.size() != static_cast<size_t>(k_)) return std::nullopt;
  std::vector<std::span<const uint8_t>> in(data.begin(), data.end());
  std::vector<std::vector<uint8_t>> parity(static_cast<size_t>(m_), std::vector<uint8_t>(blockBytes));
  std::vector<std::span<uint8_t>> out(parity.begin(), parity.end());
  if (!encodeInto(in, blockBytes, out)) return std::nullopt;
  return parity;
}

bool ArdvexReedSolomon::invertInto(std::span<uint8_t> a, std::span<uint8_t> inverse, int n) {
  if (n < 0) return false;
  const size_t size = static_cast<size_t>(n);
  if (a.size() != size * size || inverse.size() != size * size) return false;
  // Each row operation below is done on both matrices, so that when a has become the identity,
  // inverse holds the inverse of the original.
  std::fill(inverse.begin(), inverse.end(), 0);
  for (size_t i = 0; i < size; ++i) inverse[i * size + i] = 1;
  auto row = [size](std::span<uint8_t> m, size_t r) { return m.subspan(r * size, size); };

  for (size_t c = 0; c < size; ++c) {
    // A zero on the diagonal is normal: received indices 1, 0 with k = 2 give the rows (0, 1) and
    // (1, 0), which a swap puts right. Rows above c already hold their own pivots and are not
    // searched.
    size_t pivot = c;
    while (pivot < size && a[pivot * size + c] == 0) ++pivot;
    if (pivot == size) return false;
    if (pivot != c) {
      std::swap_ranges(row(a, pivot).begin(), row(a, pivot).end(), row(a, c).begin());
      std::swap_ranges(row(inverse, pivot).begin(), row(inverse, pivot).end(), row(inverse, c).begin());
    }
    // Taken before the loop, which overwrites the pivot itself with 1.
    const uint8_t scale = GF::inv(a[c * size + c]);
    for (size_t j = 0; j < size; ++j) {
      a[c * size + j] = GF::mul(a[c * size + j], scale);
      inverse[c * size + j] = GF::mul(inverse[c * size + j], scale);
    }
    // Clears column c above the pivot as well as below, so no back substitution is needed. f is
    // copied first because mulAdd changes the element it came from: f + f * 1 is 0 in this field.
    for (size_t i = 0; i < size; ++i) {
      const uint8_t f = a[i * size + c];
      if (i == c || f == 0) continue;
      GF::mulAdd(row(a, i), row(a, c), f);
      GF::mulAdd(row(inverse, i), row(inverse, c), f);
    }
  }
  return true;
}

std::optional<std::vector<uint8_t>> ArdvexReedSolomon::invert(std::span<const uint8_t> matrix, int n) {
  if (n < 0 || matrix.size() != static_cast<size_t>(n) * static_cast<size_t>(n)) return std::nullopt;
  // invertInto destroys its input, so it works on a copy.
  std::vector<uint8_t> a(matrix.begin(), matrix.end());
  std::vector<uint8_t> inverse(a.size());
  if (!invertInto(a, inverse, n)) return std::nullopt;
  return inverse;
}

bool ArdvexReedSolomon::decodeInto(std::span<const ReceivedRef> received, size_t blockBytes,
                                   std::span<const std::span<uint8_t>> dataOut, DecodeWorkspace& workspace) const {
  const size_t k = static_cast<size_t>(k_);
  if (received.size() < k || dataOut.size() != k) return false;
  for (auto out : dataOut) {
    if (!out.empty() && out.size() != blockBytes) return false;
  }
  // Only the first k * k bytes are used, packed with a row length of k, because invertInto demands
  // the exact size.
  std::span<uint8_t> a(workspace.matrix_.data(), k * k);
  std::span<uint8_t> inverse(workspace.inverse_.data(), k * k);
  for (size_t j = 0; j < k; ++j) {
    const ReceivedRef& entry = received[j];
    if (entry.block.size() != blockBytes || entry.index < 0 || entry.index >= k_ + m_) return false;
    // Row j states how received block j was made from the data. With k = 2, m = 1 and data block 0
    // lost, indices 1 and 2 give the rows (0, 1) and (inv(2), inv(3)).
    std::span<uint8_t> row = a.subspan(j * k, k);
    if (entry.index < k_) {
      std::fill(row.begin(), row.end(), 0);
      row[static_cast<size_t>(entry.index)] = 1;
    } else {
      const auto& p = parity_[static_cast<size_t>(entry.index - k_)];
      std::copy(p.begin(), p.end(), row.begin());
    }
  }
  // A repeated index gives two equal rows, the only way A can be singular.
  if (!invertInto(a, inverse, k_)) return false;

  // Data block d is the sum of the received blocks weighted by row d of the inverse. The outputs
  // must not overlap the received blocks, which are read again for each wanted d.
  for (size_t d = 0; d < k; ++d) {
    std::span<uint8_t> out = dataOut[d];
    if (out.empty() || blockBytes == 0) continue;
    std::memset(out.data(), 0, blockBytes);
    for (size_t j = 0; j < k; ++j) GF::mulAdd(out, received[j].block, inverse[d * k + j]);
  }
  return true;
}

std::optional<std::vector<std::vector<uint8_t>>> ArdvexReedSolomon::decode(std::span<const Received> received,
                                                                           size_t blockBytes) const {
  if (received.size() < static_cast<size_t>(k_)) return std::nullopt;
  std::vector<ReceivedRef> refs;
  refs.reserve(static_cast<size_t>(k_));
  // The refs borrow the caller's blocks, and only the first k are taken, as decodeInto reads no
  // more.
  for (int j = 0; j < k_; ++j) refs.push_back({received[j].index, received[j].block});
  std::vector<std::vector<uint8_t>> data(static_cast<size_t>(k_), std::vector<uint8_t>(blockBytes));
  std::vector<std::span<uint8_t>> out(data.begin(), data.end());
  DecodeWorkspace workspace;
  if (!decodeInto(refs, blockBytes, out, workspace)) return std::nullopt;
  return data;
}

}  // namespace ardvex::wire
