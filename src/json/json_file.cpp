/*
 * Moves JSON between files, strings or streams and typed values, and reports failures as coded
 * errors. Both reads end in Deserialize, which screens the text before parsing it and decoding
 * into the target; the three writes share Serialize, which builds the whole text in memory first.
 * Failed system calls travel as PathError, from which GetOsErrorMessage picks the code for a
 * failed read. The reader and writer objects hold no state.
 */
#include "json/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/exception.h"

namespace vmwp::json {
namespace {

Error Coded(std::string_view code, Error inner = nullptr) {
  return exception::New(std::string(code), std::move(inner));
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return std::make_shared<PathError>("write", path, errno);
    }
    // One write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

}  // namespace

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Lowers the first letter only when the second is not a capital too: "No such file" becomes "no
  // such file", while a text starting with an acronym such as "RPC" stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(std::make_shared<PathError>("open", path, errno));
  std::string data;
  struct stat st {};
  // The size is only a hint for the buffer. A failed fstat or a reported size of 0 does no harm,
  // since the loop reads until end of file.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Error(std::make_shared<PathError>("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string PathError::What() const { return op_ + " " + path_ + ": " + ErrnoText(errno_); }

std::optional<std::string_view> GetOsErrorMessage(const Error& err) {
  const auto* pe = ErrorAs<PathError>(err);
  if (pe == nullptr) return std::nullopt;
  switch (pe->Errno()) {
    case ENOENT:
      return kJSONFileNotFound;
    case EACCES:
    case EPERM:
      return kJSONFilePermissionDenied;
    default:
      return kJSONInvalidFilePathOrUnableToRead;
  }
}

Error Deserialize(const DecodeTarget& target, std::string_view input) {
  if (target.empty()) return Coded(kJSONNotAPointerOrNil);
  std::size_t i = 0;
  while (i < input.size() && IsBlank(input[i])) ++i;
  // Blank input, or input that opens with a closing bracket, has no first value, so it is refused
  // before the parser sees it.
  if (i == input.size() || input[i] == '}' || input[i] == ']') return Coded(kJSONInvalidStream);
  if (input[i] == '[') {
    // A top-level empty array holds no first value to decode.
    std::size_t j = i + 1;
    while (j < input.size() && IsBlank(input[j])) ++j;
    // "[ ]" stops here with JSONInvalidStream, while "[1]" and "{}" go on to the parser.
    if (j == input.size() || input[j] == ']') return Coded(kJSONInvalidStream);
  }
  auto parsed = ParseFirst(input.substr(i));
  if (!parsed) return Coded(kJSONFailedToDeserialize, parsed.error());
  if (auto err = target.Decode(*parsed)) return Coded(kJSONFailedToDeserialize, err);
  return nullptr;
}

Result<std::string> Serialize(const EncodeSource& value) {
  std::string out;
  WriterOptions options;
  options.indent = "   ";
  Writer w(out, std::move(options));
  value.Encode(w);
  // The writer keeps its error until asked, so one check after encoding is enough; the partial
  // text is then dropped.
  if (w.error()) return Coded(kErrJSONFailedToSerialize, w.error());
  out.push_back('\n');
  return out;
}

Error deserializerJSONImpl::ReadFile(DecodeTarget target, std::string_view path) {
  if (path.empty()) return Coded(kJSONEmptyFilePath);
  auto data = ReadWholeFile(std::string(path));
  if (!data) {
    auto code = GetOsErrorMessage(data.error());
    // The fallback code covers an error that carries no PathError.
    return Coded(code ? *code : kJSONInvalidFilePathOrUnableToRead, data.error());
  }
  return Deserialize(target, *data);
}

Error deserializerJSONImpl::ReadString(DecodeTarget target, std::string_view text) {
  // Only zero length counts as blank here; a string of spaces passes and gets JSONInvalidStream
  // from Deserialize.
  if (text.empty()) return Coded(kJSONBlankString);
  return Deserialize(target, text);
}

Error serializerJSONImpl::Write(std::ostream& out, EncodeSource value) {
  auto text = Serialize(value);
  if (!text) return text.error();
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  // This also reports a stream that had already failed before the call.
  if (!out) return Coded(kErrJSONFailedToSerialize, MakeError("write: output stream failed"));
  return nullptr;
}

Result<std::string> serializerJSONImpl::WriteByteStream(EncodeSource value) {
  // The text is built in memory, so there is no separate buffer whose flush could fail.
  return Serialize(value);
}

Error serializerJSONImpl::WriteFile(std::string_view path, EncodeSource value) {
  if (path.empty()) return Coded(kJSONEmptyFilePath);
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Coded(kErrJSONFileCreateError, std::make_shared<PathError>("open", p, errno));
  auto text = Serialize(value);
  Error err = text ? WriteAll(fd, p, *text) : text.error();
  // Close can report a write error that was delayed, so its result counts, but an earlier error
  // takes precedence.
  if (::close(fd) != 0 && !err) err = std::make_shared<PathError>("close", p, errno);
  // A write or close failure is still a bare PathError and gets its code here; an error from
  // Serialize already has one and is not wrapped twice.
  if (err && !ErrorAs<exception::Exception>(err)) err = Coded(kErrJSONFailedToSerialize, err);
  return err;
}

std::shared_ptr<DeserializerJSON> FactoryJSONImpl::GetDeserializerJSON() const {
  return std::make_shared<deserializerJSONImpl>();
}

std::shared_ptr<SerializerJSON> FactoryJSONImpl::GetSerializerJSON() const {
  return std::make_shared<serializerJSONImpl>();
}

}  // namespace vmwp::json
