/*
 * Checks the erasure code in layers: the shapes make accepts, the exact parity coefficients,
 * encoding, decoding from surviving blocks, and the matrix inversion. One index space runs through
 * the tests: 0 to k - 1 name data blocks and k to k + m - 1 name parity blocks. Data goes through
 * encode, some blocks are dropped, and the rest go to decode or decodeInto, whose result must
 * equal the original bytes. Expected values come from literal rows, from ArdvexGaloisField::mul,
 * or from random data drawn with fixed seeds.
 */
#include "ArdvexCore/wire/ArdvexReedSolomon.h"

#include <algorithm>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "ArdvexCore/wire/ArdvexGaloisField.h"

namespace ardvex::wire {
namespace {

using Blocks = std::vector<std::vector<uint8_t>>;
using Received = ArdvexReedSolomon::Received;

// The generator is taken by reference, so successive calls continue one sequence instead of
// repeating the same blocks. Each byte is the low 8 bits of a draw, and std::mt19937 gives the
// same draws for the same seed with any standard library.
Blocks randomBlocks(int count, size_t bytes, std::mt19937& rng) {
  Blocks blocks(static_cast<size_t>(count), std::vector<uint8_t>(bytes));
  for (auto& block : blocks) {
    for (auto& b : block) b = static_cast<uint8_t>(rng());
  }
  return blocks;
}

TEST(ArdvexReedSolomonTest, AcceptsOnlyShapesThatFitTheField) {
  // Both counts must be at least 1 and their sum at most 256. The table sits on that edge: 1 + 255
  // and 128 + 128 make 256 and pass, while 200 + 57 and 256 + 1 make 257 and fail.
  struct Case {
    int k, m;
    bool ok;
  } cases[] = {{1, 1, true}, {1, 255, true}, {255, 1, true}, {128, 128, true}, {8, 3, true},
               {0, 1, false}, {1, 0, false}, {200, 57, false}, {-1, 5, false}, {256, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "(" << c.k << ", " << c.m << ")");
    auto code = ArdvexReedSolomon::make(c.k, c.m);
    ASSERT_EQ(code.has_value(), c.ok);
    if (code) {
      EXPECT_EQ(code->k(), c.k);
      EXPECT_EQ(code->m(), c.m);
      ASSERT_EQ(code->parity().size(), static_cast<size_t>(c.m));
      for (const auto& row : code->parity()) EXPECT_EQ(row.size(), static_cast<size_t>(c.k));
    }
  }
}

TEST(ArdvexReedSolomonTest, ParityMatrixRowsAreTheCauchyRows) {
  // These literals fix the coefficients themselves. A different but self-consistent matrix would
  // still pass the round-trip tests, yet could not decode blocks made with this one. The rows also
  // depend on k: the first coefficient is 0x8E for (2, 1) and 0x47 for (4, 2), so encoder and
  // decoder need the same shape.
  struct Case {
    int k, m;
    Blocks rows;
  } cases[] = {
      {2, 1, {{0x8E, 0xF4}}},
      {4, 2, {{0x47, 0xA7, 0x7A, 0xBA}, {0xA7, 0x47, 0xBA, 0x7A}}},
      {8, 3,
       {{0xAD, 0x9D, 0xDD, 0x98, 0x3D, 0xAA, 0x5D, 0x96},
        {0x9D, 0xAD, 0x98, 0xDD, 0xAA, 0x3D, 0x96, 0x5D},
        {0xDD, 0x98, 0xAD, 0x9D, 0x5D, 0x96, 0x3D, 0xAA}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "(" << c.k << ", " << c.m << ")");
    auto code = ArdvexReedSolomon::make(c.k, c.m);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->parity(), c.rows);
  }
  // Equality covers the shape and the rows.
  EXPECT_EQ(ArdvexReedSolomon::make(8, 3), ArdvexReedSolomon::make(8, 3));
  // Same k but one parity row fewer must differ. The operands are optionals, and two refused
  // shapes would compare equal, so this line also fails if both were refused.
  EXPECT_NE(ArdvexReedSolomon::make(8, 3), ArdvexReedSolomon::make(8, 2));
}

TEST(ArdvexReedSolomonTest, EncodesTheKnownParityBlock) {
  auto code = ArdvexReedSolomon::make(2, 1);
  ASSERT_TRUE(code);
  // Unit data blocks pick out the matrix columns: parity = P[0][0], P[0][1].
  auto parity = code->encode({{0x01, 0x00}, {0x00, 0x01}}, 2);
  ASSERT_TRUE(parity);
  // Each byte position is coded on its own: byte 0 is 8E*1 ^ F4*0 = 8E, and byte 1 is 8E*0 ^ F4*1
  // = F4.
  EXPECT_EQ(*parity, Blocks({{0x8E, 0xF4}}));

  // (8, 3), one byte per block, data byte c = c + 1: parity r is the XOR of
  // P[r][c] * (c + 1), worked out by hand from the rows above:
  // row 0: AD*1 ^ 9D*2 ^ DD*3 ^ 98*4 ^ 3D*5 ^ AA*6 ^ 5D*7 ^ 96*8.
  auto code83 = ArdvexReedSolomon::make(8, 3);
  ASSERT_TRUE(code83);
  Blocks data;
  for (int c = 0; c < 8; ++c) data.push_back({static_cast<uint8_t>(c + 1)});
  auto parity83 = code83->encode(data, 1);
  ASSERT_TRUE(parity83);
  for (int r = 0; r < 3; ++r) {
    // Addition in this field is XOR, so the sum starts at 0 and folds in one product per data
    // block. The coefficients are read from the code itself; the literal rows in the matrix test
    // are what pin them.
    uint8_t expected = 0;
    for (int c = 0; c < 8; ++c) {
      expected ^= ArdvexGaloisField::mul(code83->parity()[r][c], static_cast<uint8_t>(c + 1));
    }
    EXPECT_EQ((*parity83)[r], std::vector<uint8_t>{expected}) << r;
  }
}

TEST(ArdvexReedSolomonTest, EncodeRefusesWrongBlockCountOrLength) {
  auto code = ArdvexReedSolomon::make(3, 2);
  ASSERT_TRUE(code);
  EXPECT_TRUE(code->encode({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, 3));
  // With k = 3 and a length of 3, one block too short, one too long, one missing and one extra are
  // refused in turn. Nothing is padded or cut to fit.
  EXPECT_FALSE(code->encode({{1, 2, 3}, {4, 5}, {7, 8, 9}}, 3));
  EXPECT_FALSE(code->encode({{1, 2, 3}, {4, 5, 6, 0}, {7, 8, 9}}, 3));
  EXPECT_FALSE(code->encode({{1, 2, 3}, {4, 5, 6}}, 3));
  EXPECT_FALSE(code->encode({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {1, 1, 1}}, 3));
}

// Every choice of k surviving blocks out of k + m, handed to the decoder in
// a shuffled order, must give back the data exactly.
TEST(ArdvexReedSolomonTest, AnyKOfTheBlocksRebuildTheData) {
  std::mt19937 rng(2024);
  // The list includes shapes with more parity than data. For (1, 5) each of the six blocks must
  // rebuild the data alone.
  const std::pair<int, int> shapes[] = {{8, 3}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {10, 4}, {1, 5}, {5, 5}};
  for (auto [k, m] : shapes) {
    SCOPED_TRACE(::testing::Message() << "(" << k << ", " << m << ")");
    auto code = ArdvexReedSolomon::make(k, m);
    ASSERT_TRUE(code);
    // 37 is 2 * 16 + 5, so code that works in 8- or 16-byte steps is left with a tail to handle.
    const size_t blockBytes = 37;
    Blocks data = randomBlocks(k, blockBytes, rng);
    auto parity = code->encode(data, blockBytes);
    ASSERT_TRUE(parity);
    // Data first, then parity, so that the position in this list equals the block index the
    // decoder expects.
    Blocks all = data;
    all.insert(all.end(), parity->begin(), parity->end());

    // Walk every k-subset of the n = k + m indices as a bit mask.
    const int n = k + m;
    std::vector<bool> keep(static_cast<size_t>(n), false);
    // The k true flags must start at the front. That is the last arrangement in sorted order, and
    // prev_permutation steps down from it through each distinct arrangement once, returning false
    // when it wraps. For (2, 1) the walk is 110, 101, 011; another starting point would skip
    // patterns.
    std::fill(keep.begin(), keep.begin() + k, true);
    int patterns = 0;
    do {
      std::vector<Received> received;
      for (int i = 0; i < n; ++i) {
        if (keep[i]) received.push_back({i, all[i]});
      }
      std::shuffle(received.begin(), received.end(), rng);
      auto decoded = code->decode(received, blockBytes);
      ASSERT_TRUE(decoded) << "pattern " << patterns;
      ASSERT_EQ(*decoded, data) << "pattern " << patterns;
      ++patterns;
    } while (std::prev_permutation(keep.begin(), keep.end()));
    // n choose k patterns were tried.
    double expected = 1;
    // Builds n choose k one factor at a time. For (8, 3) it passes through 11, 55, 165, 330, 462,
    // 462, 330 and ends at 165. Adding 0.5 before the cast rounds to nearest, so a tiny
    // floating-point error cannot lose a pattern.
    for (int i = 0; i < k; ++i) expected = expected * (n - i) / (i + 1);
    EXPECT_EQ(patterns, static_cast<int>(expected + 0.5));
  }
}

TEST(ArdvexReedSolomonTest, WidestShapesRebuildFromRandomSurvivors) {
  std::mt19937 rng(99);
  // These shapes use all 256 indices. The (128, 128) one has far too many subsets to walk, so
  // three random draws per shape stand in for the full search.
  for (auto [k, m] : {std::pair{255, 1}, std::pair{1, 255}, std::pair{128, 128}}) {
    SCOPED_TRACE(::testing::Message() << "(" << k << ", " << m << ")");
    auto code = ArdvexReedSolomon::make(k, m);
    ASSERT_TRUE(code);
    Blocks data = randomBlocks(k, 5, rng);
    auto parity = code->encode(data, 5);
    ASSERT_TRUE(parity);
    std::vector<int> indices(static_cast<size_t>(k + m));
    std::iota(indices.begin(), indices.end(), 0);
    for (int round = 0; round < 3; ++round) {
      std::shuffle(indices.begin(), indices.end(), rng);
      std::vector<Received> received;
      // The first k entries of a shuffled list of distinct indices are a random subset without
      // repeats, already in random order. An index of k or more is parity block i - k.
      for (int j = 0; j < k; ++j) {
        int i = indices[j];
        received.push_back({i, i < k ? data[i] : (*parity)[i - k]});
      }
      auto decoded = code->decode(received, 5);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, data);
    }
  }
}

TEST(ArdvexReedSolomonTest, DataOnlyInputComesBackInIndexOrder) {
  auto code = ArdvexReedSolomon::make(3, 2);
  ASSERT_TRUE(code);
  // All k data blocks are here and no parity, but in the order 2, 0, 1. The result must be placed
  // by index, not by arrival.
  std::vector<Received> received = {{2, {7, 8}}, {0, {1, 2}}, {1, {4, 5}}};
  auto decoded = code->decode(received, 2);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, Blocks({{1, 2}, {4, 5}, {7, 8}}));
}

TEST(ArdvexReedSolomonTest, OnlyTheFirstKEntriesCount) {
  std::mt19937 rng(5);
  auto code = ArdvexReedSolomon::make(3, 2);
  ASSERT_TRUE(code);
  Blocks data = randomBlocks(3, 4, rng);
  auto parity = *code->encode(data, 4);
  // With k = 3 and m = 2 the valid indices are 0 to 4, so 5 is the first one out of range. Just
  // the first three entries are judged: the repeated 0 fails although blocks 1 and 4 follow it,
  // while in the last row 4, 2 and 3 suffice and the bad index 9 and the empty block after them do
  // no harm.
  struct Case {
    const char* name;
    std::vector<Received> received;
    bool ok;
  } cases[] = {
      {"fewer than k", {{0, data[0]}, {3, parity[0]}}, false},
      {"repeated index among the first k, good entries after",
       {{0, data[0]}, {0, data[0]}, {3, parity[0]}, {1, data[1]}, {4, parity[1]}},
       false},
      {"repeated parity index", {{3, parity[0]}, {3, parity[0]}, {2, data[2]}, {1, data[1]}}, false},
      {"index k + m", {{0, data[0]}, {5, parity[0]}, {2, data[2]}}, false},
      {"index -1", {{-1, data[1]}, {0, data[0]}, {2, data[2]}}, false},
      {"short block", {{0, data[0]}, {3, {1, 2, 3}}, {2, data[2]}}, false},
      {"long block", {{0, data[0]}, {3, {1, 2, 3, 4, 5}}, {2, data[2]}}, false},
      {"bad entries after the first k are ignored",
       {{4, parity[1]}, {2, data[2]}, {3, parity[0]}, {9, {1}}, {0, {}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = code->decode(c.received, 4);
    ASSERT_EQ(decoded.has_value(), c.ok);
    if (decoded) {
      EXPECT_EQ(*decoded, data);
    }
  }
}

TEST(ArdvexReedSolomonTest, DecodeIntoComputesOnlyTheWantedBlocks) {
  std::mt19937 rng(11);
  auto code = ArdvexReedSolomon::make(8, 3);
  ASSERT_TRUE(code);
  Blocks data = randomBlocks(8, 1307, rng);
  auto parity = *code->encode(data, 1307);
  // Blocks 1, 4 and 6 lost.
  std::vector<ArdvexReedSolomon::ReceivedRef> received;
  // Five data blocks and three parity blocks make exactly k = 8 entries. Parity r enters under
  // index 8 + r.
  for (int i : {0, 2, 3, 5, 7}) received.push_back({i, data[i]});
  for (int r = 0; r < 3; ++r) received.push_back({8 + r, parity[r]});
  Blocks out(8);
  // The lost blocks get full-size buffers before the spans are made, because a span keeps the
  // address and size its vector had at that moment. The others stay empty, which marks them as not
  // wanted. The 0xEE filler shows up in the comparison if a block is left unwritten.
  for (int i : {1, 4, 6}) out[i].assign(1307, 0xEE);
  std::vector<std::span<uint8_t>> spans(out.begin(), out.end());
  ArdvexReedSolomon::DecodeWorkspace workspace;
  ASSERT_TRUE(code->decodeInto(received, 1307, spans, workspace));
  for (int i = 0; i < 8; ++i) {
    if (i == 1 || i == 4 || i == 6) {
      EXPECT_EQ(out[i], data[i]) << i;
    } else {
      EXPECT_TRUE(out[i].empty()) << i;
    }
  }
}

TEST(ArdvexReedSolomonTest, InverseTimesMatrixIsIdentity) {
  std::mt19937 rng(3);
  for (int n : {1, 2, 5, 17}) {
    SCOPED_TRACE(n);
    int tried = 0;
    // Counts invertible matrices, not attempts, so every size gets 20 real checks. For n = 1 a
    // draw is skipped when its single entry is 0.
    while (tried < 20) {
      std::vector<uint8_t> a(static_cast<size_t>(n * n));
      for (auto& b : a) b = static_cast<uint8_t>(rng());
      auto inverse = ArdvexReedSolomon::invert(a, n);
      if (!inverse) continue;  // a random singular matrix; try another
      ++tried;
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          uint8_t sum = 0;
          // Entry (i, j) of the product a * inverse, with both matrices stored row by row: row i
          // of a against column j of the inverse, summed with XOR.
          for (int l = 0; l < n; ++l) sum ^= ArdvexGaloisField::mul(a[i * n + l], (*inverse)[l * n + j]);
          ASSERT_EQ(sum, i == j ? 1 : 0) << i << "," << j;
        }
      }
    }
  }
  // Pivoting must look below the diagonal: this one needs a row swap.
  auto swapped = ArdvexReedSolomon::invert(std::vector<uint8_t>{0, 1, 1, 0}, 2);
  ASSERT_TRUE(swapped);
  // Exchanging two rows twice restores them, so this matrix is its own inverse.
  EXPECT_EQ(*swapped, (std::vector<uint8_t>{0, 1, 1, 0}));
  // Two equal rows, a zero column, or storage of the wrong size.
  EXPECT_FALSE(ArdvexReedSolomon::invert(std::vector<uint8_t>{3, 5, 3, 5}, 2));
  EXPECT_FALSE(ArdvexReedSolomon::invert(std::vector<uint8_t>{0, 1, 0, 7}, 2));
  EXPECT_FALSE(ArdvexReedSolomon::invert(std::vector<uint8_t>{1, 0, 0}, 2));
}

}  // namespace
}  // namespace ardvex::wire
