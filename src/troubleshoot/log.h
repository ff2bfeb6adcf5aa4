#pragma once
// The program's logging API. Every component logs through these macros; the
// start-up sequence installs the one pipeline (filter, buffer, redacted file).
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace stemcard::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Highest level that passes; 0 until the pipeline is installed.
extern std::atomic<std::uint8_t> g_max_level;

inline bool enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}

struct Field {
  enum class Kind : std::uint8_t { Text, Display, Debug, Signed, Unsigned, Float, Bool, Bytes, Error, Float32 };
  std::string_view name;
  Kind kind;
  std::string str;  // Text, Display, Debug, Bytes (raw bytes), Error
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0.0;  // Float, and Float32 (exactly representable)
  bool b = false;
};

// Written in double quotes, unescaped.
inline Field text(std::string_view name, std::string_view v) { return {name, Field::Kind::Text, std::string(v)}; }
// Written bare.
inline Field display(std::string_view name, std::string_view v) { return {name, Field::Kind::Display, std::string(v)}; }
// A text in debug form: quoted and escaped.
inline Field debug(std::string_view name, std::string_view v) { return {name, Field::Kind::Debug, std::string(v)}; }
// An error's message, bare.
inline Field error(std::string_view name, std::string_view v) { return {name, Field::Kind::Error, std::string(v)}; }
inline Field bytes(std::string_view name, std::string_view raw) { return {name, Field::Kind::Bytes, std::string(raw)}; }
inline Field boolean(std::string_view name, bool v) {
  Field f{name, Field::Kind::Bool, {}};
  f.b = v;
  return f;
}
inline Field f64(std::string_view name, double v) {
  Field f{name, Field::Kind::Float, {}};
  f.f = v;
  return f;
}
// A 32-bit float in its own shortest form (0.1f as 0.1, not 0.10000000149011612).
inline Field f32(std::string_view name, float v) {
  Field f{name, Field::Kind::Float32, {}};
  f.f = v;
  return f;
}
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
inline Field num(std::string_view name, T v) {
  if constexpr (std::is_signed_v<T>) {
    Field f{name, Field::Kind::Signed, {}};
    f.i = static_cast<std::int64_t>(v);
    return f;
  } else {
    Field f{name, Field::Kind::Unsigned, {}};
    f.u = static_cast<std::uint64_t>(v);
    return f;
  }
}

const char* level_name(Level level) noexcept;  // "ERROR", "WARN", ...

// Sends one event through the pipeline (call through the macros so that an
// event below the threshold evaluates none of its arguments).
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);
// Events without a message field (the line then has two spaces before the first field).
void emit_no_message(Level level, std::string_view target, std::initializer_list<Field> fields);

}  // namespace stemcard::log

#define SC_LOG(level, target, message, ...)                                                   \
  do {                                                                                        \
    if (::stemcard::log::enabled(level))                                                      \
      ::stemcard::log::emit(level, target, message, {__VA_ARGS__});                           \
  } while (0)

#define LOG_ERROR(target, message, ...) SC_LOG(::stemcard::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(target, message, ...) SC_LOG(::stemcard::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(target, message, ...) SC_LOG(::stemcard::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) SC_LOG(::stemcard::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_TRACE(target, message, ...) SC_LOG(::stemcard::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
