// Text encodings of the accounting side's files, over iconv: which names the
// server accepts, and conversion between UTF-8 (every text inside the
// server) and the bytes of a file. Conversions are strict: a byte the
// encoding leaves undefined, or a character it cannot represent, is an
// error for that one text. Each conversion opens its own iconv descriptor;
// any thread.
#pragma once

#include "core/json_text.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hs {

// The encoding the settings name for the exchange files
// (server.sync-format.encoding, default "windows-1251"): a text as it is,
// another value in its JSON form, and whether it was written as a text.
// Whether the server knows it is the caller's question.
struct EncodingSetting {
  std::string name;
  bool text = true;
};
EncodingSetting encoding_setting(const json& settings);

struct EncodingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Decodes pieces of a text whose bytes were checked whole, in a single-byte
// encoding that leaves ASCII as it is: line ends are the same bytes before
// and after, so a large text can be cut into lines first and each line
// decoded on its own into a small reused buffer.
class PieceDecoder {
 public:
  PieceDecoder(PieceDecoder&&) noexcept;
  PieceDecoder& operator=(PieceDecoder&&) noexcept;
  ~PieceDecoder();

  // Appends the UTF-8 of `bytes` (a piece of the checked text) to `out`.
  void decode_append(std::string_view bytes, std::string& out) const;

 private:
  friend class Encoding;
  struct Table;
  explicit PieceDecoder(std::unique_ptr<const Table> table);
  std::unique_ptr<const Table> table_;
};

class Encoding {
 public:
  // The encoding of that name, or nothing when the server cannot convert
  // with it. Names are taken as iconv knows them ("windows-1251", "cp1251",
  // "utf-8", "cp866", "koi8-r", ...), case-insensitively, and also in the
  // spellings accounting set-ups copy from other tools ("latin-1",
  // "utf_8"). The empty name (iconv's "the locale's charset") and names
  // carrying iconv suffixes ("//TRANSLIT") are refused.
  static std::optional<Encoding> find(std::string_view name);
  // Same, throwing EncodingError "unknown encoding {name}".
  static Encoding named(std::string_view name);

  // File bytes to UTF-8. Throws EncodingError naming the first bad byte.
  std::string decode(std::string_view bytes) const;
  // Same; bytes already in UTF-8 are handed back without a copy.
  std::string decode_owned(std::string&& bytes) const;
  // Whether decode() would give the bytes back as they are (valid UTF-8
  // in UTF-8), so that they serve where they lie.
  bool decodes_as_is(std::string_view bytes) const;
  // For a large text in a single-byte encoding that keeps ASCII as it is:
  // checks every byte as decode() does (throwing the same EncodingError)
  // and gives the decoder for its pieces. Nothing for other encodings and
  // small texts, which decode() takes whole.
  std::optional<PieceDecoder> checked_piece_decoder(std::string_view bytes) const;
  // UTF-8 to file bytes. Throws EncodingError naming the first character
  // that cannot be represented.
  std::string encode(std::string_view utf8) const;

  // Whether a text encoded in pieces, cut where ASCII characters stand, is
  // the text encoded whole: UTF-8, or a single-byte encoding that keeps
  // ASCII as it is (not one with a byte order mark or shift states).
  bool encodes_in_pieces() const;

  bool is_utf8() const { return utf8_; }
  // The name as the settings gave it, for messages.
  const std::string& name() const { return name_; }

 private:
  Encoding(std::string name, std::string iconv_name, bool utf8)
      : name_(std::move(name)), iconv_name_(std::move(iconv_name)), utf8_(utf8) {}

  std::string name_;
  std::string iconv_name_;
  bool utf8_;
};

// Bytes EF BB BF at the start of a UTF-8 text.
bool starts_with_utf8_bom(std::string_view text);

}  // namespace hs
