/*
 * Checks the Blowfish core and the RC4 generator against fixed vectors, then the message cipher
 * that combines them. Small helpers turn hex text into bytes and back, so expected values can be
 * written as strings. Encrypt and Decrypt each key a new cipher, start it with two initial words,
 * process the data in place in one or more calls and take an eight-byte check value from Finish.
 * That order is binding: block calls before a start, after Finish or after a new key raise an
 * assertion failure. The remaining tests cover split calls, altered input, key limits, reuse,
 * random initial values and the wiping of memory.
 */
#include "zkllBlowfishRC4.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "zkllSysUtils.h"
#include "zkllTypes.h"

namespace {

// Reads two digits at a time, so "7CA1" gives the bytes 7C and A1. A single digit left over at the
// end is dropped without an error.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Writes the high four bits first and uses upper-case digits. The results are compared as text, so
// expected strings must be in upper case too.
std::string ToHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

// Each of the first three bytes is widened before its shift; otherwise a top byte of 0x80 or more
// would be shifted into the sign bit of an int. The bytes 01 23 45 67 give 0x01234567.
uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
// Each assignment keeps only the low eight bits of the shifted value.
void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}

// ECB encryption with the published byte order: big-endian words.
std::string PublishedEcb(const std::vector<uint8_t>& key, std::string_view plainHex) {
  TzkBlowfishCore<TzkBlowfishOrder::Published> bf;
  bf.SetKey(key.data(), key.size());
  auto block = FromHex(plainHex);
  // Only the first eight bytes are read, so the plaintext must have at least 16 hex digits.
  uint32_t l = LoadBE32(block.data()), r = LoadBE32(block.data() + 4);
  bf.EncryptBlock(l, r);
  // Decryption works on copies, because l and r must still hold the ciphertext for the return
  // value.
  uint32_t dl = l, dr = r;
  bf.DecryptBlock(dl, dr);
  EXPECT_EQ(dl, LoadBE32(block.data()));
  EXPECT_EQ(dr, LoadBE32(block.data() + 4));
  // Overwrites the plaintext, so it has to come after the two comparisons with the decrypted
  // words.
  StoreBE32(block.data(), l);
  StoreBE32(block.data() + 4, r);
  return ToHex(block);
}

}  // namespace

// The published Blowfish vectors pin the pi tables, the round structure and
// the key schedule; only the byte order differs from the engine's variant.
TEST(BlowfishCore, PublishedEcbVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
      {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
      {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
      {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
      {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
      {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
      {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
      {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
      {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
      {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
      {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
      {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
      {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
      {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
      {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
      {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
      {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
      {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
      {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
      {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
      {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
      {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
      {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
      {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
      {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
  };
  for (const auto& c : cases) {
    // PublishedEcb also decrypts its result, so each row tests both directions.
    EXPECT_EQ(PublishedEcb(FromHex(c.key), c.plain), c.cipher) << "key " << c.key;
  }
}

// Keys of 1 to 24 bytes (prefixes of one key): checks how a short key cycles
// through the subkeys.
TEST(BlowfishCore, PublishedVariableKeyLengthVectors) {
  // A short key is repeated to fill the 18 subkeys. With five bytes the first two key words are
  // F0E1D2C3 and B4F0E1D2, so a mistake in the wrap shows at lengths that are not a multiple of
  // four.
  const auto key = FromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
  const char* expected[24] = {
      "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
      "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
      "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
      "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
      "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
      "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
  };
  for (size_t n = 1; n <= 24; ++n) {
    std::vector<uint8_t> prefix(key.begin(), key.begin() + n);
    EXPECT_EQ(PublishedEcb(prefix, "FEDCBA9876543210"), expected[n - 1]) << "key length " << n;
  }
}

TEST(RC4, StandardVectors) {
  struct Case {
    std::string key;
    std::string plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
      {"Wiki", "pedia", "1021BF0420"},
      {"Secret", "Attack at dawn", "459448701A190F4FA514250A38D4"},
  };
  for (const auto& c : cases) {
    TzkRC4 rc4(c.key);
    std::vector<uint8_t> out;
    // The keystream comes in whole words, so a nine-byte text draws three words, or twelve bytes,
    // and the resize below drops the last three.
    while (out.size() < c.plain.size()) {
      uint32_t w = rc4.NextWord();  // first keystream byte least significant
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(w >> (8 * b)));
    }
    out.resize(c.plain.size());
    // Encryption is an XOR with the keystream: for the first row, 0xEB ^ 'P' (0x50) gives 0xBB.
    for (size_t i = 0; i < out.size(); ++i) out[i] ^= static_cast<uint8_t>(c.plain[i]);
    EXPECT_EQ(ToHex(out), c.cipher) << c.key;
  }

  // A key of raw bytes goes in through SetKey on an instance that was built without one.
  const auto key = FromHex("0102030405");
  TzkRC4 rc4;
  rc4.SetKey(key.data(), key.size());
  uint8_t stream[8];
  // Storing the word in little-endian order puts the first keystream byte first again.
  zkStoreLE32(stream, rc4.NextWord());
  zkStoreLE32(stream + 4, rc4.NextWord());
  EXPECT_EQ(ToHex(stream, 8), "B2396305F03DC027");
}

TEST(RC4, RestartReturnsToTheKeyedBaseStateAndMixChecksItsWidth) {
  TzkRC4 rc4("Key");
  uint8_t block[256];
  // 7 is odd, so the products modulo 256 are all different and the block holds every byte value
  // once.
  for (int i = 0; i < 256; ++i) block[i] = static_cast<uint8_t>(i * 7);
  rc4.Restart(block);
  const uint32_t first = rc4.NextWord();
  rc4.NextWord();
  // Two words have been drawn since the first restart. The same first word can only return if this
  // call undoes both those draws and the earlier mixing of the block.
  rc4.Restart(block);
  EXPECT_EQ(rc4.NextWord(), first);

  EXPECT_NO_THROW(rc4.Mix(block, 128));
  EXPECT_THROW(rc4.Mix(block, 100), EAssertionFailed);
}

// ---------------------------------------------------------------------------
// The engine's message mode. The golden vectors were computed by a separate
// model of the mode (not this code) and pin the stored format: word order,
// S-box indexing, key-byte order, the empty-key rule, chaining and the
// check value masked twice with the first finish mask.

namespace {

// What one complete message yields: the processed bytes, as many as went in, and the check value
// as 16 hex digits.
struct TMessageResult {
  std::vector<uint8_t> data;
  std::string check;
};

// The data is taken by value because the cipher works in place; the caller's vector stays
// unchanged and can be compared later.
TMessageResult Encrypt(std::string_view key, uint32_t w0, uint32_t w1, std::vector<uint8_t> data,
                       size_t chunk = 0) {
  TzkBlowFishRC4 cipher(key);
  cipher.Start(w0, w1);
  // Zero means one call for the whole message. With empty data the chunk stays 0, but the loop is
  // then never entered, so it cannot run forever, and Finish still gives a check value.
  if (chunk == 0) chunk = data.size();
  for (size_t off = 0; off < data.size(); off += chunk) {
    // The last call takes what is left: 64 bytes in chunks of 24 go in as 24, 24 and 16. The chunk
    // must be a multiple of eight, as must the whole length.
    cipher.EncryptBlocks(data.data() + off, std::min(chunk, data.size() - off));
  }
  uint8_t check[8];
  cipher.Finish(check);
  return {std::move(data), ToHex(check, 8)};
}

// Takes ciphertext and the same two initial words as Encrypt. Its check value equals the one from
// encryption when key, words and data match, so the two results can be compared directly.
TMessageResult Decrypt(std::string_view key, uint32_t w0, uint32_t w1, std::vector<uint8_t> data,
                       size_t chunk = 0) {
  TzkBlowFishRC4 cipher(key);
  cipher.Start(w0, w1);
  if (chunk == 0) chunk = data.size();
  for (size_t off = 0; off < data.size(); off += chunk) {
    cipher.DecryptBlocks(data.data() + off, std::min(chunk, data.size() - off));
  }
  uint8_t check[8];
  cipher.Finish(check);
  return {std::move(data), ToHex(check, 8)};
}

// The values wrap after 255, so 4096 bytes repeat the same run of 256 sixteen times.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

}  // namespace

TEST(BlowFishRC4, GoldenVectors) {
  struct Case {
    std::string key;
    size_t length;
    const char* cipher;
    const char* check;
  };
  const Case cases[] = {
      {"Zelkor table key", 32, "BEC80ECE84AEC8AD2893FB595BC455E85C0E8CB1AAB199B05D17CF9DF3432171",
       "CDE3697F9BC948B0"},
      // Empty key: Blowfish keyed with " ", RC4 base state left unkeyed.
      {"", 32, "D52F152684439545E2C2FCBBBF112A8F6B6FDB24F9972DCD546A559488B0998A",
       "6FE9A34F50172FA5"},
      {" ", 32, "EA02221186286B5DE53F451605060F8949C5066BC2746BB52B6403B6D84DA898",
       "13BEFB4C7E173285"},
      // Empty message: the check value depends only on key and initial value.
      {"Zelkor table key", 0, "", "D45A58A6486903A7"},
  };
  for (const auto& c : cases) {
    auto enc = Encrypt(c.key, 0x01234567, 0x89ABCDEF, Counting(c.length));
    EXPECT_EQ(ToHex(enc.data), c.cipher) << "key '" << c.key << "'";
    EXPECT_EQ(enc.check, c.check) << "key '" << c.key << "'";
    // Decryption starts from the same two words; with others the check value would not match.
    auto dec = Decrypt(c.key, 0x01234567, 0x89ABCDEF, enc.data);
    EXPECT_EQ(dec.data, Counting(c.length));
    EXPECT_EQ(dec.check, c.check);
  }
}

TEST(BlowFishRC4, RoundTripAndSplitCallsMatchOneCall) {
  const std::string key = "split key";
  for (size_t length : {8u, 16u, 64u, 4096u}) {
    const auto plain = Counting(length);
    const auto whole = Encrypt(key, 7, 9, plain);
    for (size_t chunk : {8u, 24u}) {
      // Skips chunks longer than the message, so 24 is tried only for 64 and 4096 bytes. The
      // latter takes 170 full calls and a last one of 16 bytes.
      if (chunk > length) continue;
      const auto split = Encrypt(key, 7, 9, plain, chunk);
      EXPECT_EQ(split.data, whole.data) << length << "/" << chunk;
      EXPECT_EQ(split.check, whole.check);
      // The ciphertext came from a single call, so this also shows that the two sides need not
      // split the message alike.
      const auto back = Decrypt(key, 7, 9, whole.data, chunk);
      EXPECT_EQ(back.data, plain);
      EXPECT_EQ(back.check, whole.check);
    }
  }
}

TEST(BlowFishRC4, OneChangedByteChangesItsBlockEveryLaterBlockAndTheCheck) {
  // Five blocks of eight bytes, numbered 0 to 4.
  auto plain = Counting(40);
  const auto base = Encrypt("k", 1, 2, plain);
  plain[10] ^= 1;  // block 1
  const auto changed = Encrypt("k", 1, 2, plain);
  // Block 0 comes before the change, so its ciphertext must stay the same.
  EXPECT_TRUE(std::equal(base.data.begin(), base.data.begin() + 8, changed.data.begin()));
  // Chaining carries the change forward: blocks 2 to 4 have unchanged plaintext but must still
  // encrypt differently.
  for (size_t block = 1; block < 5; ++block) {
    EXPECT_FALSE(std::equal(base.data.begin() + 8 * block, base.data.begin() + 8 * block + 8,
                            changed.data.begin() + 8 * block))
        << "block " << block;
  }
  EXPECT_NE(base.check, changed.check);
}

TEST(BlowFishRC4, WrongKeyOrInitialValueGivesAnotherCheckValue) {
  const auto enc = Encrypt("right", 5, 6, Counting(24));
  const auto wrongKey = Decrypt("wrong", 5, 6, enc.data);
  // Only the second initial word differs, 7 instead of 6.
  const auto wrongIv = Decrypt("right", 5, 7, enc.data);
  // A wrong key raises no error here; the caller learns of it by comparing check values.
  EXPECT_NE(wrongKey.check, enc.check);
  EXPECT_NE(wrongKey.data, Counting(24));
  EXPECT_NE(wrongIv.check, enc.check);
}

// Blowfish consumes the first 72 key bytes, RC4 the first 256.
TEST(BlowFishRC4, KeyBytesBeyondWhatEachPartUsesChangeNothing) {
  std::string key(300, 'a');
  // A repeating alphabet instead of one letter, so neighbouring key bytes differ.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>('a' + i % 26);
  const auto base = Encrypt(key, 3, 4, Counting(16));

  std::string tail = key;
  tail[280] ^= 1;  // beyond both
  EXPECT_EQ(Encrypt(tail, 3, 4, Counting(16)).data, base.data);

  std::string middle = key;
  middle[100] ^= 1;  // beyond Blowfish's 72 bytes, within RC4's 256
  // EncryptBlock needs no started message and uses the Blowfish part alone. Equal results
  // therefore show that the changed byte did not reach the Blowfish key.
  TzkBlowFishRC4 a(key), b(middle);
  uint32_t la = 11, ra = 12, lb = 11, rb = 12;
  a.EncryptBlock(la, ra);
  b.EncryptBlock(lb, rb);
  EXPECT_EQ(la, lb);
  EXPECT_EQ(ra, rb);
  // The full message mode also draws on RC4, whose key does include byte 100, so here the output
  // has to differ.
  EXPECT_NE(Encrypt(middle, 3, 4, Counting(16)).data, base.data);
}

TEST(BlowFishRC4, EmptyKeyIsStoredAsOneBlankForBlowfishOnly) {
  TzkBlowFishRC4 empty(""), blank(" ");
  // Key() returns the stored blank, not the empty text that was passed in.
  EXPECT_EQ(empty.Key(), " ");
  uint32_t l1 = 1, r1 = 2, l2 = 1, r2 = 2;
  empty.EncryptBlock(l1, r1);
  blank.EncryptBlock(l2, r2);
  EXPECT_EQ(l1, l2);
  EXPECT_EQ(r1, r2);
  // The block results above agree, so this difference must come from the RC4 part.
  EXPECT_NE(Encrypt("", 1, 1, Counting(8)).data, Encrypt(" ", 1, 1, Counting(8)).data);
}

TEST(BlowFishRC4, BlockOperationsAreInverse) {
  TzkBlowFishRC4 cipher("inverse");
  uint32_t l = 0xDEADBEEF, r = 0x01020304;
  cipher.EncryptBlock(l, r);
  // Without this check, a pair of operations that did nothing would pass the round trip below.
  EXPECT_FALSE(l == 0xDEADBEEF && r == 0x01020304);
  cipher.DecryptBlock(l, r);
  EXPECT_EQ(l, 0xDEADBEEFu);
  EXPECT_EQ(r, 0x01020304u);
}

TEST(BlowFishRC4, MisuseIsAnAssertionFailure) {
  TzkBlowFishRC4 cipher("misuse");
  uint8_t buf[16] = {};
  uint8_t check[8];

  // No message started yet.
  EXPECT_THROW(cipher.EncryptBlocks(buf, 8), EAssertionFailed);

  cipher.Start(1, 2);
  // 12 is not a multiple of the eight-byte block, and 7 is less than one block.
  EXPECT_THROW(cipher.EncryptBlocks(buf, 12), EAssertionFailed);
  EXPECT_THROW(cipher.DecryptBlocks(buf, 7), EAssertionFailed);
  // The two refused calls leave the message open, so a valid length still works.
  EXPECT_NO_THROW(cipher.EncryptBlocks(buf, 16));
  cipher.Finish(check);
  EXPECT_THROW(cipher.EncryptBlocks(buf, 8), EAssertionFailed);
  EXPECT_THROW(cipher.DecryptBlocks(buf, 8), EAssertionFailed);

  // A new start makes the instance usable again, and a re-keyed instance
  // needs a new start.
  cipher.Start(1, 2);
  EXPECT_NO_THROW(cipher.DecryptBlocks(buf, 8));
  // A new key ends the message that was started above, even though Finish was not called.
  cipher.SetKey("other");
  EXPECT_THROW(cipher.DecryptBlocks(buf, 8), EAssertionFailed);
}

TEST(BlowFishRC4, ReusedInstanceGivesTheSameResultAsAFreshOne) {
  TzkBlowFishRC4 cipher("reuse");
  auto data = Counting(24);
  uint8_t check[8];
  // This message is left without Finish, so the next Start has to clear the chaining and keystream
  // state that its two blocks left behind.
  cipher.Start(9, 9);
  cipher.EncryptBlocks(data.data(), 16);  // abandoned message
  cipher.Start(1, 2);
  // The first 16 bytes were encrypted in place, so the plaintext has to be filled in again.
  data = Counting(24);
  cipher.EncryptBlocks(data.data(), data.size());
  cipher.Finish(check);
  const auto fresh = Encrypt("reuse", 1, 2, Counting(24));
  EXPECT_EQ(data, fresh.data);
  EXPECT_EQ(ToHex(check, 8), fresh.check);
}

// Two messages started at once must not share an initial value (a clock
// tick would repeat it); the returned value decrypts the message.
TEST(BlowFishRC4, StartRandomDrawsAFreshInitialValueEachTime) {
  TzkBlowFishRC4 cipher("random");
  std::set<uint64_t> seen;
  for (int i = 0; i < 64; ++i) {
    uint32_t w0 = 0, w1 = 0;
    cipher.StartRandom(w0, w1);
    // Packs both words into one number, so only a repeat of the whole pair counts as a duplicate.
    seen.insert(uint64_t{w0} << 32 | w1);
  }
  EXPECT_EQ(seen.size(), 64u);

  uint32_t w0, w1;
  auto data = Counting(32);
  uint8_t check[8];
  cipher.StartRandom(w0, w1);
  cipher.EncryptBlocks(data.data(), data.size());
  cipher.Finish(check);
  // The two drawn words are needed for decryption, so a caller has to keep them with the
  // ciphertext.
  const auto back = Decrypt("random", w0, w1, data);
  EXPECT_EQ(back.data, Counting(32));
  EXPECT_EQ(back.check, ToHex(check, 8));

  uint8_t a[8], b[8];
  TzkBlowFishRC4::RandomBlock(a);
  TzkBlowFishRC4::RandomBlock(b);
  EXPECT_NE(ToHex(a, 8), ToHex(b, 8));
}

// The tables, the RC4 states, the masks and the key are zero-filled when an
// instance ends, so no key material stays behind in freed memory.
TEST(BlowFishRC4, DestructionWipesKeyMaterial) {
  // Building the object in a local buffer lets its bytes be read after the destructor has run,
  // without touching freed memory.
  alignas(TzkBlowFishRC4) unsigned char storage[sizeof(TzkBlowFishRC4)];
  auto* cipher = new (storage) TzkBlowFishRC4("wipe me please");  // short: held inside the object
  uint8_t data[16] = {};
  uint8_t check[8];
  // Runs a whole message first, so the wipe is tested on an instance whose states and masks have
  // been in use.
  cipher->Start(1, 2);
  cipher->EncryptBlocks(data, sizeof data);
  cipher->Finish(check);
  // An object made with placement new is ended by an explicit destructor call; the buffer itself
  // lives on.
  cipher->~TzkBlowFishRC4();

  size_t nonZero = 0;
  // Blowfish's four tables alone take 4096 bytes, so leaving them unwiped would far exceed the
  // limit of 64 below.
  for (unsigned char b : storage) nonZero += (b != 0);
  // What may remain: the class pointers of the object parts and the
  // string's own buffer pointer.
  EXPECT_LT(nonZero, 64u) << "of " << sizeof storage << " bytes";
  // The explicit size makes the search cover the whole buffer; as a C string it would stop at the
  // first zero byte.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(storage), sizeof storage).find("wipe me"),
            std::string_view::npos);
}
