// The settings store: its stream byte for byte, key paths, every value type,
// and the streams it refuses.
#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "quorix/foundation/my_registry.h"

namespace {

using quorix::foundation::TMemoryStream;
using quorix::foundation::TMyRegistry;

std::vector<uint8_t> saved(TMyRegistry& r) {
  TMemoryStream s;
  r.SaveToStream(s);
  return s.Bytes();
}

std::string sha256Hex(const std::vector<uint8_t>& data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  uint8_t d[32];
  sha256_digest(&ctx, 32, d);
  std::string out;
  char buf[3];
  for (uint8_t b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

void putI32(std::vector<uint8_t>& v, size_t at, int32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(uint32_t(x) >> (8 * i));
}

// A hand-built record, as another writer would lay it out.
std::vector<uint8_t> record(int32_t id, int32_t parent, uint8_t kind, uint8_t type, const std::string& name,
                            int32_t size = 0, int32_t dsize = 0) {
  std::vector<uint8_t> r(104, 0);
  putI32(r, 0, id);
  putI32(r, 4, parent);
  r[8] = kind;
  r[9] = type;
  std::memcpy(r.data() + 10, name.data(), std::min<size_t>(name.size(), 64));
  putI32(r, 76, size);
  putI32(r, 80, dsize);
  r[84] = kind == 1 ? 1 : 0;
  return r;
}

std::vector<uint8_t> header() {
  std::vector<uint8_t> h(1024, 0);
  std::memcpy(h.data(), "$KStore$", 8);
  h[8] = 1;
  return h;
}

std::vector<uint8_t> streamOf(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> s = header();
  for (const auto& p : parts) s.insert(s.end(), p.begin(), p.end());
  return s;
}

bool load(TMyRegistry& r, const std::vector<uint8_t>& bytes) {
  TMemoryStream s(bytes);
  return r.LoadFromStream(s);
}

TEST(StoreStream, FreshStoreIsHeaderAndRootRecord) {
  TMyRegistry r;
  const auto bytes = saved(r);
  ASSERT_EQ(bytes.size(), 1128u);
  std::vector<uint8_t> expected = header();
  const auto root = record(1, 0, 1, 0, "");
  expected.insert(expected.end(), root.begin(), root.end());
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(sha256Hex(bytes), "4fed2ef0000bef154901357241c631f6f6cc858c5e9ef49ba871fa0d27551960");
}

TEST(StoreStream, TwoValuesUnderSystem) {
  TMyRegistry r;
  ASSERT_TRUE(r.OpenKey("\\System\\", true));
  r.WriteInteger("MaxLines", 2);
  r.WriteString("SipUserAgent", "Kestro");
  const auto bytes = saved(r);
  ASSERT_EQ(bytes.size(), 1447u);
  auto intRec = record(3, 2, 2, 3, "MaxLines", 4);
  intRec[92] = 2;
  auto expected = streamOf({record(1, 0, 1, 0, ""), record(2, 1, 1, 0, "System"), intRec,
                            record(4, 2, 2, 5, "SipUserAgent", 6)});
  for (char c : std::string("Kestro")) expected.push_back(uint8_t(c));
  expected.push_back(0);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(sha256Hex(bytes), "aecdde390db79cd9e4f4d56590b30c70825619edcf182acff5e479a96566de7c");
}

TEST(StoreStream, LoadedStreamSavesBackUnchangedIncludingUnusedBytes) {
  auto rec = record(2, 1, 2, 3, "X", 4);
  rec[74] = 0xAA;
  rec[86] = 0xBB;
  rec[103] = 0xCC;
  rec[84] = 7;  // key flag is written, never read
  const auto bytes = streamOf({record(1, 0, 1, 0, ""), rec});
  TMyRegistry r;
  ASSERT_TRUE(load(r, bytes));
  EXPECT_EQ(saved(r), bytes);
}

TEST(StoreStream, HeaderVersionAndTrailingBytes) {
  TMyRegistry r;
  auto good = saved(r);
  auto v2 = good;
  v2[8] = 2;
  auto minor = good;
  minor[10] = 7;
  auto partial = good;
  partial.insert(partial.end(), 103, 0x55);
  EXPECT_FALSE(load(r, v2));
  EXPECT_TRUE(load(r, minor));
  EXPECT_TRUE(load(r, partial));
  EXPECT_EQ(r.Nodes().size(), 1u);
  EXPECT_FALSE(load(r, std::vector<uint8_t>(good.begin(), good.begin() + 1023)));
}

TEST(StoreStream, HostileStreamsAreRefusedAndStoreKeepsItsTree) {
  std::vector<uint8_t> deflated = quorix::foundation::DeflateRaw(reinterpret_cast<const uint8_t*>("abcdef"), 6);
  auto bin = [&](int32_t size, int32_t dsize) {
    auto r = record(2, 1, 2, 6, "B", size, dsize);
    r.insert(r.end(), deflated.begin(), deflated.end());
    return r;
  };
  const auto root = record(1, 0, 1, 0, "");
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"no records", streamOf({})},
      {"duplicate id", streamOf({root, record(2, 1, 1, 0, "A"), record(2, 1, 1, 0, "B")})},
      {"id 0", streamOf({root, record(0, 1, 1, 0, "A")})},
      {"negative id", streamOf({root, record(-4, 1, 1, 0, "A")})},
      {"id INT32_MAX", streamOf({root, record(INT32_MAX, 1, 1, 0, "A")})},
      {"root is not id 1", streamOf({record(2, 0, 1, 0, "")})},
      {"id 1 is a value", streamOf({record(1, 0, 2, 3, "", 4)})},
      {"root has a parent", streamOf({record(1, 2, 1, 0, ""), record(2, 1, 1, 0, "A")})},
      {"missing parent", streamOf({root, record(2, 9, 1, 0, "A")})},
      {"parent is a value", streamOf({root, record(2, 1, 2, 3, "V", 4), record(3, 2, 1, 0, "K")})},
      {"own parent", streamOf({root, record(2, 2, 1, 0, "A")})},
      {"parent cycle", streamOf({root, record(2, 3, 1, 0, "A"), record(3, 2, 1, 0, "B")})},
      {"second root", streamOf({root, record(2, 0, 1, 0, "A")})},
      {"unknown kind", streamOf({root, record(2, 1, 3, 0, "A")})},
      {"unknown type", streamOf({root, record(2, 1, 2, 9, "A")})},
      {"text past the end", [&] {
         auto s = streamOf({root, record(2, 1, 2, 5, "S", 10)});
         s.insert(s.end(), {'a', 'b', 'c'});
         return s;
       }()},
      {"negative text size", streamOf({root, record(2, 1, 2, 5, "S", -1)})},
      {"text size at INT32_MAX", streamOf({root, record(2, 1, 2, 5, "S", INT32_MAX)})},
      {"deflated size past the end", streamOf({root, bin(6, int32_t(deflated.size()) + 1)})},
      {"inflates to another size", streamOf({root, bin(5, int32_t(deflated.size()))})},
      {"inflated size above the limit", streamOf({root, bin(int32_t(quorix::foundation::kStoreMaxBinarySize + 1),
                                                            int32_t(deflated.size()))})},
      {"negative deflated size", streamOf({root, bin(6, -1)})},
  };
  for (const Case& c : cases) {
    TMyRegistry r;
    r.OpenKey("\\Keep\\Me", true);
    r.WriteString("v", "x");
    const auto before = saved(r);
    r.SetModified(true);
    std::string why;
    EXPECT_FALSE(TMyRegistry::ValidateStream(c.bytes.data(), c.bytes.size(), &why)) << c.what;
    EXPECT_FALSE(load(r, c.bytes)) << c.what;
    EXPECT_EQ(r.GetCurrentPath(), "\\Keep\\Me") << c.what;
    EXPECT_TRUE(r.Modified()) << c.what;
    EXPECT_EQ(saved(r), before) << c.what;
  }
  // The same binary with its true sizes is fine.
  TMyRegistry r;
  ASSERT_TRUE(load(r, streamOf({root, bin(6, int32_t(deflated.size()))})));
  TMemoryStream out;
  EXPECT_TRUE(r.ReadBinaryData("B", out));
  EXPECT_EQ(out.Text(), "abcdef");
}

TEST(StoreStream, NodesOutOfOrderAndGappedIdsLoad) {
  // Ids are taken as read: a child may come before its parent in the list.
  const auto bytes = streamOf({record(7, 1, 2, 3, "Top", 4), record(1, 0, 1, 0, ""),
                               record(9, 12, 1, 0, "Child"), record(12, 1, 1, 0, "Parent")});
  TMyRegistry r;
  ASSERT_TRUE(load(r, bytes));
  EXPECT_TRUE(r.KeyExists("\\Parent\\Child"));
  EXPECT_EQ(r.GetKeyId("\\parent\\CHILD"), 9);
  r.OpenKey("\\Parent", true);
  r.WriteInteger("n", 1);
  EXPECT_EQ(r.FindNode("n", quorix::foundation::kNodeValue, 12), 13);
}

TEST(StorePaths, CurrentPathCaseAndEmptyNames) {
  TMyRegistry r;
  EXPECT_EQ(r.GetCurrentPath(), "\\");
  ASSERT_TRUE(r.OpenKey("\\System\\Codecs\\", true));
  EXPECT_EQ(r.GetCurrentPath(), "\\System\\Codecs");
  const size_t count = r.Nodes().size();
  r.CloseKey();
  ASSERT_TRUE(r.OpenKey("SYSTEM\\codecs", false));
  EXPECT_EQ(r.Nodes().size(), count);
  EXPECT_EQ(r.GetCurrentPath(), "\\System\\Codecs");
  EXPECT_FALSE(r.OpenKey("\\Nope", false));
  EXPECT_EQ(r.GetCurrentPath(), "\\System\\Codecs");
  // A doubled backslash inside a path names a key with the empty name.
  ASSERT_TRUE(r.OpenKey("\\A\\\\B", true));
  EXPECT_EQ(r.GetCurrentPath(), "\\A\\\\B");
  EXPECT_TRUE(r.KeyExists("\\A\\"));
  EXPECT_NE(r.GetKeyId("\\A\\\\"), r.GetKeyId("\\A"));
  std::vector<std::string> names;
  r.ListSubKeysOf(r.GetKeyId("\\A"), names);
  EXPECT_EQ(names, std::vector<std::string>{""});
}

TEST(StorePaths, DeleteKeyWithEmptyNamedKeysTerminatesAndRemovesSubtree) {
  TMyRegistry r;
  r.OpenKey("\\A\\\\\\\\B", true);  // A, "", "", B
  r.WriteInteger("deep", 1);
  r.OpenKey("\\Other", true);
  r.WriteInteger("keep", 2);
  r.OpenKey("\\A\\", false);
  r.DeleteKey("\\A");
  EXPECT_TRUE(r.Modified());
  EXPECT_FALSE(r.KeyExists("\\A"));
  EXPECT_EQ(r.GetCurrentPath(), "\\");  // the current key was inside the subtree
  ASSERT_EQ(r.Nodes().size(), 3u);      // root, Other, keep
  r.OpenKey("\\Other", false);
  EXPECT_EQ(r.ReadInteger("keep", 0), 2);
  // Deleting the empty-named key alone keeps its parent.
  r.OpenKey("\\X\\\\Y", true);
  r.DeleteKey("\\X\\\\");
  EXPECT_TRUE(r.KeyExists("\\X"));
  EXPECT_FALSE(r.KeyExists("\\X\\\\Y"));
  r.DeleteKey("\\missing");
  EXPECT_TRUE(r.KeyExists("\\Other"));
}

TEST(StorePaths, DeletingTheRootClearsTheStore) {
  for (const char* path : {"", "\\", "\\\\"}) {
    TMyRegistry r;
    r.OpenKey("\\A", true);
    r.WriteBool("b", true);
    r.DeleteKey(path);
    EXPECT_EQ(saved(r).size(), 1128u) << path;
    EXPECT_FALSE(r.Modified());
  }
}

TEST(StoreValues, EveryTypeRoundTripsThroughAStream) {
  TMyRegistry a;
  a.OpenKey("\\T", true);
  a.WriteBool("b", true);
  a.WriteInteger("i", -123456);
  a.WriteFloat("f", 3.25);
  a.WriteDateTime("d", 45293.127843);
  a.WriteString("s", "Grüße");
  a.WriteString("empty", "");
  std::string blob(100000, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = char(i * 7 % 251);
  TMemoryStream in(blob);
  in.Seek(in.Size());  // the whole stream is taken whatever its position
  a.WriteBinaryData("bin", in);
  EXPECT_EQ(in.Position(), in.Size());
  a.WriteValueTag("bin", 3);
  a.WriteValueTag("missing", 9);

  TMyRegistry b;
  TMemoryStream s;
  a.SaveToStream(s);
  s.Seek(0);
  ASSERT_TRUE(b.LoadFromStream(s));
  EXPECT_EQ(b.GetCurrentPath(), "\\");
  ASSERT_TRUE(b.OpenKey("\\t", false));
  EXPECT_TRUE(b.ReadBool("b", false));
  EXPECT_EQ(b.ReadInteger("i", 0), -123456);
  EXPECT_EQ(b.ReadFloat("f", 0), 3.25);
  EXPECT_EQ(b.ReadDateTime("d", 0), 45293.127843);
  EXPECT_EQ(b.ReadString("s", ""), "Grüße");
  EXPECT_EQ(b.ReadString("empty", "x"), "");
  EXPECT_EQ(b.ReadValueTag("bin"), 3);
  EXPECT_EQ(b.ReadValueTag("i"), 0);
  TMemoryStream out(std::string("head"));
  out.Seek(4);
  ASSERT_TRUE(b.ReadBinaryData("bin", out));
  EXPECT_EQ(out.Text(), "head" + blob);
  EXPECT_EQ(out.Position(), out.Size());
  EXPECT_EQ(b.GetDataType("bin"), quorix::foundation::kTypeBinary);
  EXPECT_EQ(b.GetDataType("none"), 0);
  std::vector<std::string> names;
  b.GetValueNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "i", "f", "d", "s", "empty", "bin"}));
}

TEST(StoreValues, WrongTypeReadsDefaultAndWritesNothing) {
  TMyRegistry r;
  r.WriteBool("v", true);
  EXPECT_EQ(r.ReadInteger("v", 42), 42);
  EXPECT_EQ(r.ReadString("v", "d"), "d");
  r.SetModified(false);
  r.WriteInteger("v", 5);
  r.WriteString("v", "x");
  EXPECT_FALSE(r.Modified());
  EXPECT_TRUE(r.ReadBool("v", false));
  TMemoryStream out;
  EXPECT_FALSE(r.ReadBinaryData("v", out));
  EXPECT_EQ(out.Size(), 0u);
}

TEST(StoreValues, EmptyStringIsRecordAndOneZeroByte) {
  TMyRegistry r;
  r.WriteString("e", "");
  const auto bytes = saved(r);
  ASSERT_EQ(bytes.size(), 1024u + 104 + 104 + 1);
  EXPECT_EQ(bytes.back(), 0);
  EXPECT_EQ(bytes[1024 + 104 + 76], 0);
}

TEST(StoreValues, NamesLongerThanTheFieldAreRefused) {
  TMyRegistry r;
  const std::string name63(63, 'n'), name64(64, 'n');
  r.WriteInteger(name63, 1);
  r.WriteInteger(name64, 2);
  EXPECT_EQ(r.ReadInteger(name63, 0), 1);
  EXPECT_FALSE(r.ValueExists(name64));
  EXPECT_FALSE(r.CreateKey("\\" + name64));
  EXPECT_FALSE(r.OpenKey("\\" + name64, true));
}

TEST(StoreValues, FirstOfTwoSameNamesWinsAndFullNameFieldReads) {
  auto a = record(2, 1, 2, 3, "value", 4);
  a[92] = 1;
  auto b = record(3, 1, 2, 3, "VALUE", 4);
  b[92] = 2;
  auto full = record(4, 1, 2, 3, std::string(64, 'x'), 4);
  full[92] = 3;
  TMyRegistry r;
  ASSERT_TRUE(load(r, streamOf({record(1, 0, 1, 0, ""), a, b, full})));
  EXPECT_EQ(r.ReadInteger("Value", 0), 1);
  r.WriteInteger("vAlUe", 9);
  EXPECT_EQ(r.GetNode(2)->ValueArea()[0], 9);
  EXPECT_EQ(r.GetNode(3)->ValueArea()[0], 2);
  EXPECT_EQ(r.ReadInteger(std::string(64, 'X'), 0), 3);
}

TEST(StoreState, ModifiedFlagAndChangeEvent) {
  TMyRegistry r;
  int events = 0;
  r.OnChange = [&](TMyRegistry&) { ++events; };
  EXPECT_FALSE(r.Modified());
  r.WriteInteger("a", 1);
  r.WriteInteger("a", 2);
  EXPECT_TRUE(r.Modified());
  EXPECT_EQ(events, 1);
  saved(r);
  EXPECT_FALSE(r.Modified());
  EXPECT_EQ(events, 2);
  r.DeleteValue("missing");
  EXPECT_FALSE(r.Modified());
  r.DeleteValue("a");
  EXPECT_TRUE(r.Modified());
  EXPECT_FALSE(r.ValueExists("a"));
  r.Clear(true);
  EXPECT_FALSE(r.Modified());
  EXPECT_EQ(events, 4);
}

}  // namespace
