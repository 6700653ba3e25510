#pragma once

// Builds compact JSON text exactly as the phone's platform encoder would:
// no whitespace, members in the order they are written, integral doubles
// without fraction or exponent ({"dy":-3}), other doubles in their shortest
// round-trip form. Used by the message codec on the sending queue.
//
// A non-finite double cannot be written; the writer remembers the failure
// and the caller drops the whole message.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::protocol {

class JsonWriter {
 public:
  JsonWriter() { out_.reserve(128); }

  void beginObject() { separate(); out_.push_back('{'); first_ = true; }
  void endObject() { out_.push_back('}'); first_ = false; }
  void beginArray() { separate(); out_.push_back('['); first_ = true; }
  void endArray() { out_.push_back(']'); first_ = false; }

  // Writes the member key; the next value written is its value.
  void key(std::string_view name);

  void string(std::string_view value);
  // For text known to need no escaping (base64, UUIDs, raw values).
  void plainString(std::string_view value);
  void boolean(bool value);
  void integer(std::int64_t value);
  void number(double value);

  void fail() { failed_ = true; }
  bool failed() const { return failed_; }

  std::string& text() { return out_; }

  // Appends `value` formatted as a JSON number (see above); false when it is
  // not finite.
  static bool appendDouble(std::string& out, double value);

 private:
  void separate() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }

  std::string out_;
  bool first_ = true;
  bool failed_ = false;
};

}  // namespace corvane::protocol
