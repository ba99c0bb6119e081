#pragma once
// Reading and writing JSON files, texts and streams with coded errors (vmwp::exception). The
// interfaces work on type-erased targets and sources so that they can be replaced (mocked);
// any T with ReadJson / WriteJson (or a plain type the reader and writer know) converts to
// them implicitly:
//
//   auto de = FactoryJSONImpl().GetDeserializerJSON();
//   Checksums c;
//   if (auto err = de->ReadFile(&c, path)) ...     // a null pointer: "JSONNotAPointerOrNil"
//   auto ser = FactoryJSONImpl().GetSerializerJSON();
//   ser->WriteFile(path, c);
//
// Output is indented with three blanks, "<", ">" and "&" escaped, and ends with a line feed.
#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace vmwp::json {

// Error codes.
inline constexpr std::string_view kJSONEmptyFilePath = "JSONEmptyFilePath";
inline constexpr std::string_view kJSONFileNotFound = "JSONFileNotFound";
inline constexpr std::string_view kJSONFilePermissionDenied = "JSONFilePermissionDenied";
inline constexpr std::string_view kJSONInvalidFilePathOrUnableToRead =
    "JSONInvalidFilePathOrUnableToRead";
inline constexpr std::string_view kJSONBlankString = "JSONBlankString";
inline constexpr std::string_view kJSONNotAPointerOrNil = "JSONNotAPointerOrNil";
inline constexpr std::string_view kJSONInvalidStream = "JSONInvalidStream";
inline constexpr std::string_view kJSONFailedToDeserialize = "JSONFailedToDeserialize";
inline constexpr std::string_view kErrJSONFailedToSerialize = "ErrJSONFailedToSerialize";
inline constexpr std::string_view kErrJSONFileCreateError = "ErrJSONFileCreateError";
inline constexpr std::string_view kErrFlushData = "ErrFlushData";

// A failed system call on a path: "open /x/y: no such file or directory".
class PathError : public ErrorBase {
 public:
  PathError(std::string op, std::string path, int err)
      : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  [[nodiscard]] std::string What() const override;
  [[nodiscard]] const std::string& Op() const { return op_; }
  [[nodiscard]] const std::string& Path() const { return path_; }
  [[nodiscard]] int Errno() const { return errno_; }

 private:
  std::string op_, path_;
  int errno_;
};

// The text of an errno value as Go writes it: strerror with a lower-case first letter.
[[nodiscard]] std::string ErrnoText(int err);

// The whole content of a file, or the failed system call ("open", "read") as a PathError.
Result<std::string> ReadWholeFile(const std::string& path);

// The code for a failed file read, chosen from the system error inside err: ENOENT ->
// "JSONFileNotFound", EACCES/EPERM -> "JSONFilePermissionDenied", any other system error ->
// "JSONInvalidFilePathOrUnableToRead"; nullopt when err carries no system error.
[[nodiscard]] std::optional<std::string_view> GetOsErrorMessage(const Error& err);

// Where a decoded value goes: a non-null pointer to any T with ReadJson.
class DecodeTarget {
 public:
  DecodeTarget() = default;
  DecodeTarget(std::nullptr_t) {}  // NOLINT: implicit by design
  template <class T>
  DecodeTarget(T* target)  // NOLINT: implicit by design
      : target_(target), read_(target ? &ReadInto<T> : nullptr) {}

  [[nodiscard]] bool empty() const { return read_ == nullptr; }
  Error Decode(const boost::json::value& v) const { return read_(target_, v); }

 private:
  template <class T>
  static Error ReadInto(void* p, const boost::json::value& v) {
    return ReadJson(v, *static_cast<T*>(p));
  }
  void* target_ = nullptr;
  Error (*read_)(void*, const boost::json::value&) = nullptr;
};

// What is encoded: a reference to any value the Writer can write. Only valid for the duration
// of the call it is passed to.
class EncodeSource {
 public:
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, EncodeSource>)
      EncodeSource(const T& value)  // NOLINT: implicit by design
      : value_(&value), write_(&WriteFrom<T>) {}

  void Encode(Writer& w) const { write_(value_, w); }

 private:
  template <class T>
  static void WriteFrom(const void* p, Writer& w) {
    w.Value(*static_cast<const T*>(p));
  }
  const void* value_;
  void (*write_)(const void*, Writer&);
};

class DeserializerJSON {
 public:
  virtual ~DeserializerJSON() = default;
  virtual Error ReadFile(DecodeTarget target, std::string_view path) = 0;
  virtual Error ReadString(DecodeTarget target, std::string_view text) = 0;
};

class SerializerJSON {
 public:
  virtual ~SerializerJSON() = default;
  virtual Error Write(std::ostream& out, EncodeSource value) = 0;
  virtual Result<std::string> WriteByteStream(EncodeSource value) = 0;
  virtual Error WriteFile(std::string_view path, EncodeSource value) = 0;
};

class deserializerJSONImpl final : public DeserializerJSON {  // NOLINT: name of the design
 public:
  Error ReadFile(DecodeTarget target, std::string_view path) override;
  Error ReadString(DecodeTarget target, std::string_view text) override;
};

class serializerJSONImpl final : public SerializerJSON {  // NOLINT: name of the design
 public:
  Error Write(std::ostream& out, EncodeSource value) override;
  Result<std::string> WriteByteStream(EncodeSource value) override;
  Error WriteFile(std::string_view path, EncodeSource value) override;
};

class FactoryJSON {
 public:
  virtual ~FactoryJSON() = default;
  [[nodiscard]] virtual std::shared_ptr<DeserializerJSON> GetDeserializerJSON() const = 0;
  [[nodiscard]] virtual std::shared_ptr<SerializerJSON> GetSerializerJSON() const = 0;
};

// Hands out the stateless implementations.
class FactoryJSONImpl final : public FactoryJSON {
 public:
  [[nodiscard]] std::shared_ptr<DeserializerJSON> GetDeserializerJSON() const override;
  [[nodiscard]] std::shared_ptr<SerializerJSON> GetSerializerJSON() const override;
};

// Decodes the first JSON value of input into target (the steps shared by both reads).
Error Deserialize(const DecodeTarget& target, std::string_view input);
// The indented text of value with its trailing line feed, or "ErrJSONFailedToSerialize".
Result<std::string> Serialize(const EncodeSource& value);

}  // namespace vmwp::json
