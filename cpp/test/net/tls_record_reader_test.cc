/*
 * Runs the TLS 1.3 record reader and writer against each other and against hand-built records, all
 * in memory without a socket. Records sealed by TlsRecordWriter or PeerSealer are joined into one
 * string; Drain cuts that string into steps, feeds them to a TlsRecordReader and collects the
 * plaintext and the final error. The two sides share nothing but the secret and the suite: both
 * ciphers count records for themselves, so the string must hold the records in the order they were
 * sealed. Since a reader keeps its position and its failure, a new one is made for each run over a
 * wire.
 */
#include "net/tls_record_reader.h"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/tls_record_cipher.h"
#include "net/tls_record_writer.h"
#include "testing/byte_pattern.h"

namespace kelvane::rpc {
namespace tls_record_reader_test {

using Suite = TlsRecordCipher::Suite;

// Byte i is seed + 7 * i modulo 256, so Secret(1) starts 1, 8, 15 and two different seeds differ
// at every position. The default of 32 bytes fits the suites with SHA-256; the one with SHA-384
// takes 48.
std::vector<uint8_t> Secret(uint8_t seed, size_t size = 32) {
  std::vector<uint8_t> secret(size);
  for (size_t i = 0; i < size; ++i) secret[i] = static_cast<uint8_t>(seed + 7 * i);
  return secret;
}

// Seals records as a peer may send them: any inner content type, content and padding.
class PeerSealer {
 public:
  // The last argument makes a sealing cipher, where MakeReader passes false for an opening one.
  // Make returns null for a secret that is too short, and Record uses the cipher unchecked, so the
  // secret must fit the suite.
  explicit PeerSealer(const std::vector<uint8_t>& secret, Suite suite = Suite::kAes128GcmSha256)
      : cipher_(TlsRecordCipher::Make(suite, secret, true)) {}

  // Lays out a 5-byte header, then the encrypted content, type byte and zero padding, then the
  // tag. Data("abc") gives an inner plaintext of 4 bytes, a length field of 3 + 1 + 0 + 16 = 20
  // and a record of 25 bytes.
  std::string Record(uint8_t type, std::string_view content, size_t padding = 0) {
    const size_t length = content.size() + 1 + padding + TlsRecordCipher::kTagSize;
    std::string record(5 + length, '\0');
    auto* out = reinterpret_cast<uint8_t*>(record.data());
    // The outer type is application data whatever `type` says, because TLS 1.3 hides the real type
    // inside the encryption.
    out[0] = kTlsApplicationData;
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<uint8_t>(length >> 8);
    out[4] = static_cast<uint8_t>(length);
    std::string inner(content);
    // The type stands behind the content and before the padding. A reader finds it as the last
    // byte that is not zero, which is why type 0 with padding amounts to a record without a type.
    inner.push_back(static_cast<char>(type));
    inner.append(padding, '\0');
    // The header must be complete before this call: TLS 1.3 authenticates it together with the
    // ciphertext, so a later change to the type, version or length would break the tag.
    EXPECT_TRUE(cipher_->Begin(out));
    EXPECT_TRUE(
        cipher_->Update(reinterpret_cast<const uint8_t*>(inner.data()), inner.size(), out + 5));
    // The tag goes right behind the ciphertext and fills the record to its end, since `length`
    // already counted it.
    EXPECT_TRUE(cipher_->FinishSeal(out + 5 + inner.size()));
    return record;
  }
  std::string Data(std::string_view content, size_t padding = 0) {
    return Record(kTlsApplicationData, content, padding);
  }
  // Call this after sealing the KeyUpdate message, not before: that message still travels under
  // the old key, and the records after it use the next one.
  void UpdateKey() { EXPECT_TRUE(cipher_->UpdateKey()); }

 private:
  std::unique_ptr<TlsRecordCipher> cipher_;
};

// The texts of the TLS library's errors. It has them once its SSL strings are loaded, which
// a test run alone must do itself.
[[maybe_unused]] const bool kSslStringsLoaded =
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr) == 1;
constexpr const char* kBadRecordMac = "decryption failed or bad record mac (SSL routines)";

// Appends the suffix that the SSL category's messages carry. An empty reason stays empty, so that
// a case without an error compares equal to the empty text used for a clear error code.
std::string TlsText(const char* reason) {
  return *reason == 0 ? "" : std::string(reason) + " (SSL routines)";
}

struct ReadResult {
  std::string data;
  std::error_code ec;
};

// Hands `wire` to the reader `step` bytes at a time and reads windows of `read_size` bytes
// until the bytes are used up or the reader fails.
ReadResult Drain(TlsRecordReader& reader, std::string_view wire, size_t step, size_t read_size) {
  ReadResult result;
  size_t fed = 0;
  std::vector<uint8_t> window(read_size);
  for (;;) {
    // Reading comes before feeding, so whatever the reader already holds is taken out first. Zero
    // bytes without an error means that it needs more input.
    const size_t moved = reader.Read(window, result.ec);
    // The moved bytes are kept before the error is looked at, so the result also holds data handed
    // out ahead of a failure.
    result.data.append(reinterpret_cast<const char*>(window.data()), moved);
    if (result.ec) return result;
    // One record may need many reads: with a window of 1 byte, a record of 700 bytes takes 700
    // turns before the next bytes are fed.
    if (moved > 0) continue;
    if (fed == wire.size()) return result;
    const std::span<uint8_t> space = reader.ReceiveSpace();
    // The step is a wish only. The reader's space and the rest of the wire bound it too, so a step
    // of 1 MiB may be spread over several turns.
    const size_t take = std::min({step, space.size(), wire.size() - fed});
    std::memcpy(space.data(), wire.data() + fed, take);
    reader.Received(take);
    fed += take;
  }
}

// The callback counts the peer's requests for a key update through the pointer, so the counter
// must outlive the reader. With null the requests are ignored.
std::unique_ptr<TlsRecordReader> MakeReader(const std::vector<uint8_t>& secret,
                                            int* key_update_requests = nullptr,
                                            Suite suite = Suite::kAes128GcmSha256) {
  return std::make_unique<TlsRecordReader>(TlsRecordCipher::Make(suite, secret, false),
                                           [key_update_requests] {
                                             if (key_update_requests != nullptr)
                                               ++*key_update_requests;
                                           });
}

// Seals all of `buffers` with `writer` into as few outputs of `output_size` bytes as it takes.
std::string SealAll(TlsRecordWriter& writer, const std::vector<std::string>& pieces,
                    size_t output_size) {
  // These buffers point into the strings of `pieces` and copy nothing, so the strings must stay
  // unchanged until the last Seal.
  std::vector<asio::const_buffer> buffers;
  for (const std::string& piece : pieces) buffers.push_back(asio::buffer(piece));
  TlsBufferCursor cursor;
  std::string wire;
  std::vector<uint8_t> out(output_size);
  // The cursor carries the position in the gathered pieces from one Seal to the next, and
  // BytesAfter tells how much lies behind it.
  while (BytesAfter(buffers, cursor) > 0) {
    std::error_code ec;
    const TlsRecordWriter::Sealed sealed = writer.Seal(buffers, &cursor, out, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_GT(sealed.output, 0u);
    // The expectations above do not stop the function. Without this break, a Seal that fails or
    // yields nothing would leave the cursor in place and the loop would never end.
    if (ec || sealed.output == 0) break;
    // `out` is reused by the next Seal, so its sealed part must be copied away in every turn.
    wire.append(reinterpret_cast<const char*>(out.data()), sealed.output);
  }
  return wire;
}

TEST(TlsRecordReaderTest, WriterRecordsReadBackWhateverTheCuts) {
  const struct {
    const char* name;
    std::vector<size_t> pieces;
  } kGathers[] = {
      {"one byte", {1}},
      {"a frame: marker, header, message, 1 MiB data", {12, 37, 120, 1 << 20}},
      {"empty pieces between", {0, 5000, 0, 0, 70000, 0}},
      {"exactly one record", {16384}},
      {"one byte over a record", {16385}},
      {"many small pieces", std::vector<size_t>(300, 97)},
  };
  // 16406 is one full record on the wire: 5 bytes of header, 16384 of content, 1 of type and 16 of
  // tag. A step of 1 cuts inside every header and tag, and 4999 drifts across the record
  // boundaries.
  const size_t kSteps[] = {1, 4999, 16406, 1 << 20};
  // 16385 is the inner plaintext of a full record, content plus type byte. 2 MiB is more than any
  // of the gathers holds.
  const size_t kReadSizes[] = {1, 12, 4000, 16385, 2 << 20};
  for (const auto& gather : kGathers) {
    std::vector<std::string> pieces;
    std::string expected;
    for (size_t i = 0; i < gather.pieces.size(); ++i) {
      pieces.push_back(
          testing::Pattern(static_cast<char>('a' + i), static_cast<int64_t>(gather.pieces[i])));
      expected += pieces.back();
    }
    // The smallest output the writer accepts forces a Seal call after every few bytes of progress
    // at most a record long, while 3 MiB has room for the whole wire of any case.
    for (const size_t output_size : {TlsRecordWriter::kMinOutput, size_t{3} << 20}) {
      const std::vector<uint8_t> secret = Secret(1);
      TlsRecordWriter writer(TlsRecordCipher::Make(Suite::kAes128GcmSha256, secret, true));
      const std::string wire = SealAll(writer, pieces, output_size);
      // Records carry at most 16 KiB each and nothing but the data.
      const size_t records = (expected.size() + 16383) / 16384;
      // The size proves that pieces are packed together and not sealed one by one: 300 pieces of
      // 97 bytes are 29100 bytes and make 2 records, hence 29100 + 2 * 22 = 29144 bytes. With
      // 16385 bytes, the single byte left over costs a second record.
      EXPECT_EQ(wire.size(), expected.size() + records * TlsRecordWriter::kRecordOverhead);
      for (const size_t step : kSteps) {
        for (const size_t read_size : kReadSizes) {
          // Just the gather with 1 MiB exceeds the limit; the next largest has 75000 bytes and
          // still runs byte by byte.
          if (step == 1 && expected.size() > 100000) continue;  // slow and adds nothing
          SCOPED_TRACE(std::string(gather.name) + ", output " + std::to_string(output_size) +
                       ", step " + std::to_string(step) + ", reads of " +
                       std::to_string(read_size));
          auto reader = MakeReader(secret);
          const ReadResult result = Drain(*reader, wire, step, read_size);
          EXPECT_FALSE(result.ec) << result.ec.message();
          // Compared as a bool, so that a mismatch prints the two sizes and not up to 1 MiB of
          // data.
          EXPECT_TRUE(result.data == expected) << result.data.size() << " of " << expected.size();
        }
      }
    }
  }
}

TEST(TlsRecordReaderTest, EverySuiteReadsWhatItsWriterSealed) {
  const struct {
    Suite suite;
    size_t secret_size;
  } kSuites[] = {{Suite::kAes128GcmSha256, 32},
                 {Suite::kAes256GcmSha384, 48},
                 {Suite::kChaCha20Poly1305Sha256, 32}};
  // 100000 bytes span seven records, six full ones and a rest, so each suite must also get the
  // change of sequence number right.
  const std::string data = testing::Pattern('j', 100000);
  for (const auto& c : kSuites) {
    SCOPED_TRACE(static_cast<int>(c.suite));
    EXPECT_EQ(TlsRecordCipher::SecretSize(c.suite), c.secret_size);
    const std::vector<uint8_t> secret = Secret(3, c.secret_size);
    // A secret one byte short of the suite's size must give no cipher at all.
    EXPECT_EQ(TlsRecordCipher::Make(c.suite, Secret(3, c.secret_size - 1), true), nullptr);
    TlsRecordWriter writer(TlsRecordCipher::Make(c.suite, secret, true));
    const std::string wire = SealAll(writer, {data}, 1 << 20);
    auto reader = MakeReader(secret, nullptr, c.suite);
    const ReadResult result = Drain(*reader, wire, 1 << 20, 1 << 20);
    EXPECT_FALSE(result.ec) << result.ec.message();
    EXPECT_TRUE(result.data == data);
    // Another secret cannot open them.
    auto stranger = MakeReader(Secret(4, c.secret_size), nullptr, c.suite);
    EXPECT_EQ(Drain(*stranger, wire, 1 << 20, 1 << 20).ec.message(), kBadRecordMac);
  }
}

constexpr uint8_t kAlert = kTlsAlert;
constexpr uint8_t kHandshake = kTlsHandshake;

// A handshake message of type 24 with a 3-byte length of 1 and the request flag: 0 for no answer
// wanted, 1 for a key update wanted in return. The explicit size 4 is needed because the literal
// contains zero bytes, at the first of which the string would otherwise end.
std::string KeyUpdate(uint8_t requested) {
  return std::string("\x18\x00\x00\x01", 4) + char(requested);
}
// A handshake header and a patterned body. The length uses the low two of its three bytes, so
// `body` must stay below 65536; Ticket(200) has 204 bytes. The body is no real ticket, which the
// reader must not mind as it drops these messages.
std::string Ticket(size_t body) {
  std::string message = {char(kTlsNewSessionTicket), 0, char(body >> 8), char(body & 0xff)};
  return message + testing::Pattern('t', static_cast<int64_t>(body));
}
// The level is 2 (fatal) for every description, also for close_notify (0) and user_canceled (90),
// so the reader has to go by the description.
std::string Alert(uint8_t description) { return std::string{char(2), char(description)}; }
// A record of one session ticket message of `size` bytes.
std::string TicketRecord(PeerSealer& peer, size_t size) {
  // The handshake header takes 4 of the bytes, so `size` must be at least 4; 16384 gives a body of
  // 16380.
  return peer.Record(kHandshake, Ticket(size - 4));
}
// The records joined as listed. The elements of a braced list are evaluated in order, unlike
// the operands of +, so each record takes its sequence number in the order written.
std::string InOrder(std::initializer_list<std::string> records) {
  std::string wire;
  for (const std::string& record : records) wire += record;
  return wire;
}

// A record opens straight into a caller's room that holds its content, also when the room is
// one byte short of its inner plaintext (the content type, or padding, goes elsewhere):
// nothing is copied out of the receive buffer. A room short of the content takes the copy.
TEST(TlsRecordReaderTest, RecordsOpenStraightIntoARoomOfTheirContent) {
  // With 700 bytes of content and 3 of padding the inner plaintext has 704 bytes: a room of 703
  // misses one byte and still opens directly, while a room of 700 misses four and takes the copy.
  // In the last case all 700 bytes count as copied, not just the one that did not fit.
  const struct {
    const char* name;
    size_t content;
    size_t padding;
    size_t room;
    uint64_t copied;
  } kCases[] = {
      {"a full record, room of its content", 16384, 0, 16384, 0},
      {"a full record, room of its inner plaintext", 16384, 0, 16385, 0},
      {"a short record, room of its content", 700, 0, 700, 0},
      {"padding, room one short of the inner plaintext", 700, 3, 703, 0},
      {"padding, room of the content", 700, 3, 700, 700},
      {"room one short of the content", 700, 0, 699, 700},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> secret = Secret(5);
    PeerSealer peer(secret);
    const std::string content = testing::Pattern('r', static_cast<int64_t>(c.content));
    // A ticket that fills the room (as far as a record holds) leads: it is dropped all the same.
    const std::string wire = InOrder(
        {TicketRecord(peer, std::min<size_t>(c.room, 16384)), peer.Data(content, c.padding)});
    auto reader = MakeReader(secret);
    // The room is the read size. With 699 for 700 bytes of content, a second read has to fetch the
    // last byte.
    const ReadResult result = Drain(*reader, wire, wire.size(), c.room);
    EXPECT_FALSE(result.ec) << result.ec.message();
    EXPECT_TRUE(result.data == content) << result.data.size();
    // The counter also covers the leading ticket: a dropped message must not add to it.
    EXPECT_EQ(reader->copied_bytes(), c.copied);
  }
}

TEST(TlsRecordReaderTest, MessagesOfThePeerAfterTheHandshake) {
  const struct {
    const char* name;
    // Builds the wire with the peer's sealer.
    std::string (*build)(PeerSealer& peer);
    // The data that must come out before the error, or before the bytes run out.
    const char* data;
    const char* error;  // empty: none
    int key_update_requests;
    uint64_t key_updates;
  } kCases[] = {
      {"ticket, then data",
       [](PeerSealer& p) {
         return InOrder({p.Record(kHandshake, Ticket(200)), p.Data("abc")});
       },
       "abc", "", 0, 0},
      {"ticket in three fragments, then data",
       [](PeerSealer& p) {
         // The message has 304 bytes, cut into 2, 100 and 202. The first cut lies inside the
         // 4-byte handshake header, so even the length must be gathered across records.
         const std::string ticket = Ticket(300);
         return InOrder({p.Record(kHandshake, ticket.substr(0, 2)),
                         p.Record(kHandshake, ticket.substr(2, 100)),
                         p.Record(kHandshake, ticket.substr(102)), p.Data("abc")});
       },
       "abc", "", 0, 0},
      {"two tickets in one record",
       [](PeerSealer& p) {
         return InOrder({p.Record(kHandshake, Ticket(50) + Ticket(60)), p.Data("x")});
       },
       "x", "", 0, 0},
      {"padded records and an empty one",
       [](PeerSealer& p) {
         // A data record may be empty. It yields no bytes, which must not be taken for the end of
         // the data.
         return InOrder({p.Data("ab", 1), p.Data("", 0), p.Data("cd", 300)});
       },
       "abcd", "", 0, 0},
      {"close_notify ends the data; what follows is ignored",
       [](PeerSealer& p) {
         // The trailing text is no record at all. Parsing it would turn the regular end into an
         // error about the record header.
         return InOrder({p.Data("last"), p.Record(kAlert, Alert(0)), "garbage after"});
       },
       "last", "End of file", 0, 0},
      {"user_canceled, then close_notify",
       [](PeerSealer& p) {
         return InOrder({p.Record(kAlert, Alert(90)), p.Record(kAlert, Alert(0))});
       },
       "", "End of file", 0, 0},
      {"a fatal alert",
       [](PeerSealer& p) {
         return InOrder({p.Data("before"), p.Record(kAlert, Alert(80))});
       },
       "before", "tlsv1 alert internal error", 0, 0},
      {"key update, not requested",
       [](PeerSealer& p) {
         // The update message is sealed before the peer moves its key, so InOrder has to finish
         // before UpdateKey is called.
         std::string wire = InOrder({p.Data("old key "), p.Record(kHandshake, KeyUpdate(0))});
         p.UpdateKey();
         return wire + p.Data("new key");
       },
       "old key new key", "", 0, 1},
      {"key update, requested",
       [](PeerSealer& p) {
         // A requested update changes the reader's key like any other and also calls the request
         // callback, once.
         std::string wire = p.Record(kHandshake, KeyUpdate(1));
         p.UpdateKey();
         return wire + p.Data("new key");
       },
       "new key", "", 1, 1},
      {"a key update not on a record boundary",
       [](PeerSealer& p) { return p.Record(kHandshake, KeyUpdate(0) + Ticket(10)); }, "",
       "not on record boundary", 0, 0},
      {"a key update with a bad value",
       [](PeerSealer& p) { return p.Record(kHandshake, KeyUpdate(2)); }, "", "bad key update", 0,
       0},
      {"only padding, no content type",
       [](PeerSealer& p) {
         // The inner plaintext is 21 zero bytes, so the search for the type runs back to the start
         // without finding one and must stop there.
         return InOrder({p.Data("x"), p.Record(0, "", 20)});
       },
       "x", "unexpected message", 0, 0},
      {"a certificate request after the handshake",
       [](PeerSealer& p) { return p.Record(kHandshake, std::string("\x0d\x00\x00\x00", 4)); }, "",
       "unexpected message", 0, 0},
      {"data inside a fragmented handshake message",
       [](PeerSealer& p) {
         // The message breaks off after 10 of its 54 bytes. TLS 1.3 allows no other record type
         // between the fragments of a handshake message.
         return InOrder({p.Record(kHandshake, Ticket(50).substr(0, 10)), p.Data("x")});
       },
       "", "unexpected record", 0, 0},
      {"an empty handshake fragment", [](PeerSealer& p) { return p.Record(kHandshake, ""); }, "",
       "unexpected message", 0, 0},
      {"an alert of three bytes",
       [](PeerSealer& p) { return p.Record(kAlert, std::string("\x02\x00\x00", 3)); }, "",
       "invalid alert", 0, 0},
      {"change_cipher_spec inside the protection",
       [](PeerSealer& p) { return p.Record(20, "\x01"); }, "", "unexpected record", 0, 0},
  };
  for (const auto& c : kCases) {
    // One step brings the records byte by byte, the other hands them over together, so that
    // messages are met both incomplete and back to back.
    for (const size_t step : {size_t{1}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
      const std::vector<uint8_t> secret = Secret(5);
      PeerSealer peer(secret);
      const std::string wire = c.build(peer);
      int requests = 0;
      auto reader = MakeReader(secret, &requests);
      // 64 bytes hold the data of any case in one read, but not the inner plaintext of the record
      // with 300 bytes of padding, which has 303.
      const ReadResult result = Drain(*reader, wire, step, 64);
      EXPECT_EQ(result.data, c.data);
      // The end of the data is asio's own error code, not one of the TLS library, so its text has
      // no suffix.
      const std::string error = std::string(c.error) == "End of file" ? c.error : TlsText(c.error);
      EXPECT_EQ(result.ec ? result.ec.message() : "", error);
      EXPECT_EQ(requests, c.key_update_requests);
      EXPECT_EQ(reader->key_updates(), c.key_updates);
      if (result.ec) {
        // The failure (or the end) stays.
        std::vector<uint8_t> window(8);
        std::error_code again;
        EXPECT_EQ(reader->Read(window, again), 0u);
        EXPECT_EQ(again, result.ec);
      }
    }
  }
}

TEST(TlsRecordReaderTest, DamagedRecordsAreRefusedAndTheFailureStays) {
  const std::vector<uint8_t> secret = Secret(6);
  PeerSealer peer(secret);
  const std::string first = peer.Data("first record");
  const std::string second = peer.Data(testing::Pattern('b', 1000));
  const std::string third = peer.Data("third");
  const struct {
    const char* name;
    // Gets a copy of the second record to change. `other` is the third record, which the
    // reordering case returns instead.
    std::string (*damage)(std::string record, const std::string& other);
    const char* error;
  } kCases[] = {
      {"outer type",
       [](std::string r, const std::string&) {
         r[0] = 22;
         return r;
       },
       "unexpected record"},
      {"version",
       [](std::string r, const std::string&) {
         r[2] = 1;
         return r;
       },
       "wrong version number"},
      {"length beyond 2^14 + 256",
       [](std::string r, const std::string&) {
         // 0x4101 is 16641, one above the limit of 16640. The whole wire is shorter than that, so
         // the refusal must come from the header, without waiting for the body.
         r[3] = 0x41;
         r[4] = 0x01;
         return r;
       },
       "encrypted length too long"},
      {"length of a tag only",
       [](std::string r, const std::string&) {
         // 16 bytes hold the tag and leave nothing for the type byte, which even an empty record
         // has.
         r[3] = 0;
         r[4] = 16;
         return r;
       },
       "record length mismatch"},
      {"inner plaintext beyond 2^14 + 1",
       [](std::string r, const std::string&) {
         // 0x4012 is 16402. Less the tag, that leaves 16386 bytes, one too many for content and
         // type, although the length itself is below the limit of 16640.
         r[3] = 0x40;
         r[4] = 0x12;
         return r;
       },
       "data length too long"},
      {"a byte of the ciphertext",
       [](std::string r, const std::string&) {
         // Offset 20 is the sixteenth byte of ciphertext, behind the 5 bytes of header.
         r[20] ^= 1;
         return r;
       },
       "decryption failed or bad record mac"},
      {"a byte of the tag",
       [](std::string r, const std::string&) {
         r.back() ^= 0x80;
         return r;
       },
       "decryption failed or bad record mac"},
      {"a length byte that still fits",
       [](std::string r, const std::string&) {
         // The length was 1000 + 1 + 16 = 1017, or 0x03F9, so the low byte drops to 0xF8 without a
         // borrow. With the last byte removed the framing still fits, and it takes the tag check
         // to notice.
         r[4] = static_cast<char>(r[4] - 1);
         r.pop_back();
         return r;
       },
       "decryption failed or bad record mac"},
      {"the next record in its place (reordered)",
       [](std::string, const std::string& other) { return other; },
       "decryption failed or bad record mac"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The first record is sound and delivered; the second is damaged; the third is sound
    // but comes after the failure.
    const std::string wire = first + c.damage(second, third) + third;
    // With 7 bytes the 12 of the first record need two reads, and the failure of the second must
    // not cut off the rest. With 64 KiB they come out in one.
    for (const size_t read_size : {size_t{7}, size_t{1} << 16}) {
      auto reader = MakeReader(secret);
      const ReadResult result = Drain(*reader, wire, 1 << 20, read_size);
      EXPECT_EQ(result.data, "first record");
      EXPECT_EQ(result.ec.category(), asio::error::get_ssl_category());
      EXPECT_EQ(result.ec.message(), TlsText(c.error));
      std::vector<uint8_t> window(8);
      std::error_code again;
      EXPECT_EQ(reader->Read(window, again), 0u);
      EXPECT_EQ(again, result.ec);
    }
  }
  // A record replayed.
  auto reader = MakeReader(secret);
  // The second copy was sealed with sequence number 0 but is opened with number 1, so its tag does
  // not match.
  EXPECT_EQ(Drain(*reader, first + first, 1 << 20, 64).ec.message(), kBadRecordMac);
}

TEST(TlsRecordReaderTest, WriterMovesToTheNextKeyWhenAskedAndWhenAKeyIsUsedUp) {
  const std::vector<uint8_t> secret = Secret(8);
  TlsRecordWriter writer(TlsRecordCipher::Make(Suite::kAes128GcmSha256, secret, true),
                         /*records_per_key=*/3);
  // Ten full records under a limit of three per key: the tenth is the first under the fourth key.
  const std::string data = testing::Pattern('d', 10 * 16384);
  std::string wire = SealAll(writer, {data}, 1 << 20);
  EXPECT_EQ(writer.key_updates(), 3u);  // after records 3, 6 and 9
  // The current key has sealed one record of its three, so the fourth update must come from this
  // request and not from the limit.
  writer.RequestKeyUpdate();
  wire += SealAll(writer, {"after the request"}, 1 << 20);
  EXPECT_EQ(writer.key_updates(), 4u);
  int requests = 0;
  auto reader = MakeReader(secret, &requests);
  const ReadResult result = Drain(*reader, wire, 5000, 16385);
  EXPECT_FALSE(result.ec) << result.ec.message();
  EXPECT_TRUE(result.data == data + "after the request");
  // The reader learns of the four changes from the messages in the stream alone; one missed would
  // make the next record fail.
  EXPECT_EQ(reader->key_updates(), 4u);
  EXPECT_EQ(requests, 0);  // the writer never asks the peer for an update
}

TEST(TlsRecordReaderTest, WriterSealsOnlyWholeRecordsThatFit) {
  const std::vector<uint8_t> secret = Secret(9);
  TlsRecordWriter writer(TlsRecordCipher::Make(Suite::kAes128GcmSha256, secret, true));
  const std::string data = testing::Pattern('e', 3 * 16384 + 10);
  const std::vector<asio::const_buffer> buffers = {asio::buffer(data)};
  TlsBufferCursor cursor;
  // Room for two full records and a little: two records, the cursor behind them.
  std::vector<uint8_t> out(2 * (16384 + TlsRecordWriter::kRecordOverhead) + 100);
  std::error_code ec;
  TlsRecordWriter::Sealed sealed = writer.Seal(buffers, &cursor, out, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(sealed.plaintext, 2u * 16384);
  EXPECT_EQ(sealed.output, 2u * (16384 + TlsRecordWriter::kRecordOverhead));
  EXPECT_EQ(BytesAfter(buffers, cursor), 16384u + 10);
  for (size_t at = 0; at < sealed.output; at += 16384 + TlsRecordWriter::kRecordOverhead) {
    // Application data, TLS 1.2 on the outside, 16 KiB + type + tag.
    EXPECT_EQ(out[at], 23);
    EXPECT_EQ(out[at + 1], 3);
    EXPECT_EQ(out[at + 2], 3);
    EXPECT_EQ((out[at + 3] << 8) | out[at + 4], 16384 + 1 + 16);
  }
  // Copied out before the next Seal writes over `out`.
  std::string wire(reinterpret_cast<const char*>(out.data()), sealed.output);
  // The remaining 16394 bytes go out as a full record and one of 10 bytes.
  sealed = writer.Seal(buffers, &cursor, out, ec);
  EXPECT_EQ(sealed.plaintext, 16384u + 10);
  EXPECT_EQ(BytesAfter(buffers, cursor), 0u);
  wire.append(reinterpret_cast<const char*>(out.data()), sealed.output);
  auto reader = MakeReader(secret);
  EXPECT_TRUE(Drain(*reader, wire, 1 << 20, 1 << 20).data == data);
}

// A writer that takes over a key another layer already used for some records goes on with
// their sequence numbers, and its close_notify ends the data for the reader.
TEST(TlsRecordReaderTest, WriterTakesOverAUsedKeyAndEndsWithCloseNotify) {
  const std::vector<uint8_t> secret = Secret(10);
  PeerSealer earlier(secret);
  // This record and the next use up the sequence numbers 0 and 1, so the writer has to start at 2.
  // Any other start would make the reader refuse its first record.
  std::string wire = earlier.Record(kHandshake, Ticket(40));
  wire += earlier.Data("before");
  TlsRecordWriter writer(
      TlsRecordCipher::Make(Suite::kAes128GcmSha256, secret, true, /*first_sequence=*/2));
  const std::string data = testing::Pattern('f', 2 * 16384 + 3);
  wire += SealAll(writer, {data}, 1 << 20);
  // SealCloseNotify gets a bare pointer and no size, so the buffer must have the full length of
  // that record.
  std::vector<uint8_t> alert(TlsRecordWriter::kCloseNotifyRecord);
  ASSERT_TRUE(writer.SealCloseNotify(alert.data()));
  wire.append(reinterpret_cast<const char*>(alert.data()), alert.size());
  auto reader = MakeReader(secret);
  const ReadResult result = Drain(*reader, wire, 7000, 1 << 20);
  EXPECT_EQ(result.ec, asio::error::eof) << result.ec.message();
  EXPECT_TRUE(result.data == "before" + data);
  EXPECT_TRUE(reader->peer_closed());
}

}  // namespace tls_record_reader_test
}  // namespace kelvane::rpc
