#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ardvex::transport {

// The key of a throttled status report ("send-failed:10.0.0.2:5000:101"),
// composed on the stack. A trouble that repeats on the receive thread or the
// engine's sending thread is then checked against its throttle without
// allocating: the status text itself is built only when the line goes out.
// A key longer than the inline room (an endpoint key with a long IPv6 zone)
// spills to the heap, which is correct, merely slower.
class StatusReportKey {
 public:
  StatusReportKey& add(std::string_view text) {
    if (!spilled_.empty() || size_ + text.size() > inline_.size()) {
      if (spilled_.empty()) spilled_.assign(inline_.data(), size_);
      spilled_.append(text);
      return *this;
    }
    text.copy(inline_.data() + size_, text.size());
    size_ += text.size();
    return *this;
  }

  // In decimal, as the report texts write numbers.
  StatusReportKey& add(int64_t number) {
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), number);
    return add(std::string_view(digits.data(), static_cast<size_t>(written.ptr - digits.data())));
  }

  std::string_view view() const {
    return spilled_.empty() ? std::string_view(inline_.data(), size_) : std::string_view(spilled_);
  }

 private:
  std::array<char, 128> inline_{};
  size_t size_ = 0;
  std::string spilled_;
};

}  // namespace ardvex::transport
