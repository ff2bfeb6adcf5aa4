#pragma once
// The in-memory ring of recent log lines, unredacted, read by the troubleshoot window.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace stemcard {

struct TroubleshootBuffer {
 public:
  static constexpr std::string_view kNonUtf8Entry = "<line_dropped: non_utf8_in_buffer>";

  // Reserves room for cap entries (cap >= 1).
  explicit TroubleshootBuffer(std::size_t cap);
  TroubleshootBuffer(const TroubleshootBuffer&) = delete;
  TroubleshootBuffer& operator=(const TroubleshootBuffer&) = delete;

  // Takes every byte; each newline ends an entry, the oldest entry making room
  // once cap entries are held. Returns bytes.size().
  std::size_t write(std::string_view bytes);
  void flush() {}

  // Copy of the entries, oldest first, taken under the lock.
  std::vector<std::string> lines() const;
  std::size_t len() const;
  std::size_t cap() const { return cap_; }

  // The entries as seen under the lock: size() and [i], oldest first.
  class View {
   public:
    std::size_t size() const { return b_.ring_.size(); }
    const std::string& operator[](std::size_t i) const { return b_.ring_[(b_.head_ + i) % b_.ring_.size()]; }

   private:
    friend struct TroubleshootBuffer;
    explicit View(const TroubleshootBuffer& b) : b_(b) {}
    const TroubleshootBuffer& b_;
  };
  // Runs f(View) under the lock. Nothing may be logged inside f: the sink would
  // need the same lock (a line logged there from this thread skips the buffer
  // instead of waiting for itself).
  template <class F>
  decltype(auto) with_lines(F&& f) const {
    Hold h(*this);
    return f(View(*this));
  }

  // True while this thread holds the lock of any buffer (the sink and the panic
  // hook check it so that a failure under the lock cannot wait for itself).
  static bool held_by_this_thread() noexcept;

 private:
  struct Hold {
    explicit Hold(const TroubleshootBuffer& b);
    ~Hold();
    std::unique_lock<std::mutex> lock;
  };
  void push_locked(std::string entry);
  std::vector<std::string> ordered_locked() const;

  mutable std::mutex mutex_;
  std::size_t cap_;
  std::vector<std::string> ring_;  // reserved for cap_ entries
  std::size_t head_ = 0;           // index of the oldest entry once the ring is full
  std::string pending_;
};

}  // namespace stemcard
