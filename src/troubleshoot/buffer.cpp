/*
 * Collects written bytes into newline-ended entries kept in a fixed-capacity ring, where each new
 * entry replaces the oldest once the ring is full. write splits the input at newlines and keeps
 * any unended tail in pending_ until a later write ends it. Every public access takes the mutex
 * through Hold, which also counts this thread's holds so that held_by_this_thread can report them.
 */
#include "troubleshoot/buffer.h"

#include <cstring>

#include "util/json.h"

namespace stemcard {
namespace {
// Shared by all buffers on this thread, so it reports a hold on any buffer, not on one in
// particular.
thread_local int t_buffer_holds = 0;
}

TroubleshootBuffer::Hold::Hold(const TroubleshootBuffer& b) : lock(b.mutex_) { ++t_buffer_holds; }
TroubleshootBuffer::Hold::~Hold() { --t_buffer_holds; }

bool TroubleshootBuffer::held_by_this_thread() noexcept { return t_buffer_holds > 0; }

// A cap of 0 becomes 1, so the modulo in push_locked and ordered_locked never divides by zero.
TroubleshootBuffer::TroubleshootBuffer(std::size_t cap) : cap_(cap == 0 ? 1 : cap) { ring_.reserve(cap_); }

void TroubleshootBuffer::push_locked(std::string entry) {
  // An entry that is not valid UTF-8 is replaced whole by the marker text, not repaired.
  if (!is_valid_utf8(entry)) entry.assign(kNonUtf8Entry);
  if (ring_.size() < cap_) {
    ring_.push_back(std::move(entry));
  } else {
    // Full ring: overwrite the oldest entry, then advance head_. With cap 3 holding a,b,c, pushing
    // d writes index 0 and sets head_ to 1, so the order read back is b,c,d.
    ring_[head_] = std::move(entry);
    head_ = (head_ + 1) % cap_;
  }
}

std::size_t TroubleshootBuffer::write(std::string_view bytes) {
  Hold h(*this);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const void* nl = std::memchr(rest.data(), '\n', rest.size());
    if (!nl) {
      pending_.append(rest);
      break;
    }
    auto n = static_cast<std::size_t>(static_cast<const char*>(nl) - rest.data());
    std::string entry;
    if (pending_.empty()) {
      entry.assign(rest.substr(0, n));
    } else {
      // Bytes held back from earlier writes become the start of this entry.
      entry = std::move(pending_);
      pending_.clear();
      entry.append(rest.substr(0, n));
    }
    push_locked(std::move(entry));
    // Skips the entry's text and its newline; the newline itself is never stored.
    rest.remove_prefix(n + 1);
  }
  return bytes.size();
}

std::vector<std::string> TroubleshootBuffer::ordered_locked() const {
  std::vector<std::string> out;
  out.reserve(ring_.size());
  // Until the ring fills, head_ stays 0, so this is plain insertion order.
  for (std::size_t k = 0; k < ring_.size(); ++k) out.push_back(ring_[(head_ + k) % ring_.size()]);
  return out;
}

std::vector<std::string> TroubleshootBuffer::lines() const {
  Hold h(*this);
  return ordered_locked();
}

std::size_t TroubleshootBuffer::len() const {
  Hold h(*this);
  return ring_.size();
}

}  // namespace stemcard
