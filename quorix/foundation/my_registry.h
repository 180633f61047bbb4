#pragma once
// The settings store: a tree of named keys and typed values, kept as the
// 104-byte node records of its "$KStore$" stream and addressed by
// backslash-separated key paths.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quorix/foundation/byte_stream.h"

namespace quorix::foundation {

enum : uint8_t { kNodeKey = 1, kNodeValue = 2 };
enum : uint8_t {
  kTypeKey = 0,
  kTypeBool = 1,
  kTypeDateTime = 2,
  kTypeInteger = 3,
  kTypeFloat = 4,
  kTypeString = 5,
  kTypeBinary = 6,
};

constexpr size_t kStoreHeaderSize = 1024;
constexpr size_t kStoreRecordSize = 104;
constexpr size_t kStoreNameField = 64;
constexpr size_t kStoreMaxName = 63;
// A binary value never inflates to more than this; a stream that claims more
// is refused.
constexpr int64_t kStoreMaxBinarySize = 64ll * 1024 * 1024;

// Days since 1899-12-30 00:00; the fraction is the time of day.
using TDateTime = double;

struct TMyStoreNode {
  // The record exactly as it is written; bytes no field covers keep what a
  // loaded stream held.
  std::array<uint8_t, kStoreRecordSize> rec{};
  std::string name;                // cached copy of the name field
  std::string text;                // string values
  std::vector<uint8_t> deflated;   // binary values, raw deflate

  int32_t Id() const;
  int32_t ParentId() const;
  uint8_t Kind() const { return rec[8]; }
  uint8_t ValueType() const { return rec[9]; }
  int32_t Size() const;
  int32_t DeflatedSize() const;
  int32_t ValueTag() const;
  const uint8_t* ValueArea() const { return rec.data() + 92; }
};

class TMyRegistry {
 public:
  TMyRegistry();
  TMyRegistry(const TMyRegistry&) = delete;
  TMyRegistry& operator=(const TMyRegistry&) = delete;

  // Called whenever the modified flag changes value.
  std::function<void(TMyRegistry&)> OnChange;

  void Clear(bool resetModified);
  void SaveToStream(TMemoryStream& stream);
  // Replaces the tree by the stream's; false leaves the store as it was.
  bool LoadFromStream(TMemoryStream& stream);
  // Checks a stream without loading it; error names the first problem.
  static bool ValidateStream(const uint8_t* data, size_t len, std::string* error);

  bool OpenKey(const std::string& path, bool canCreate);
  bool CreateKey(const std::string& path);
  bool KeyExists(const std::string& path) const;
  void CloseKey();
  std::string GetCurrentPath() const;
  int32_t GetKeyId(const std::string& path) const;
  void GetKeyNames(std::vector<std::string>& out) const;
  void ListSubKeysOf(int32_t keyId, std::vector<std::string>& out) const;
  void GetValueNames(std::vector<std::string>& out) const;
  void ListValuesOf(int32_t keyId, std::vector<std::string>& out) const;
  void DeleteKey(const std::string& path);

  bool ValueExists(const std::string& name) const;
  uint8_t GetDataType(const std::string& name) const;
  void WriteBool(const std::string& name, bool value);
  void WriteInteger(const std::string& name, int32_t value);
  void WriteFloat(const std::string& name, double value);
  void WriteDateTime(const std::string& name, TDateTime value);
  void WriteString(const std::string& name, const std::string& value);
  void WriteBinaryData(const std::string& name, TMemoryStream& stream);
  bool ReadBool(const std::string& name, bool def) const;
  int32_t ReadInteger(const std::string& name, int32_t def) const;
  double ReadFloat(const std::string& name, double def) const;
  TDateTime ReadDateTime(const std::string& name, TDateTime def) const;
  std::string ReadString(const std::string& name, const std::string& def) const;
  // Appends the inflated bytes at the stream's position; false when there is
  // no such binary value or its bytes do not inflate to the stored size.
  bool ReadBinaryData(const std::string& name, TMemoryStream& stream) const;
  int32_t ReadValueTag(const std::string& name) const;
  void WriteValueTag(const std::string& name, int32_t tag);
  void DeleteValue(const std::string& name);

  bool Modified() const { return m_modified; }
  void SetModified(bool value);
  int32_t CurrentKeyId() const { return m_current; }
  // Makes an existing key current; false (nothing changes) for other ids.
  bool OpenKeyById(int32_t id);
  // The key named name directly under parentId, created when missing; 0 when
  // parentId is no key or the name does not fit.
  int32_t OpenOrCreateSubKey(int32_t parentId, const std::string& name);
  // The path of any key, as GetCurrentPath gives it.
  std::string PathOfKey(int32_t id) const;

  int32_t FindNode(const std::string& name, uint8_t kind, int32_t parentId) const;
  const TMyStoreNode* GetNode(int32_t id) const;
  const std::vector<TMyStoreNode>& Nodes() const { return m_nodes; }
  static std::vector<std::string> SplitPath(const std::string& path);

 private:
  TMyStoreNode* NodeById(int32_t id);
  int32_t NextNodeId() const;
  int32_t Walk(const std::string& path) const;
  int32_t AppendNode(int32_t parentId, uint8_t kind, uint8_t type, const std::string& name);
  TMyStoreNode* PrepareValue(const std::string& name, uint8_t type);
  void WriteValue(const std::string& name, uint8_t type, const void* bytes, int32_t size);
  const TMyStoreNode* FindValue(const std::string& name, uint8_t type) const;
  void AddRootKey();

  std::vector<TMyStoreNode> m_nodes;
  bool m_modified = false;
  int32_t m_current = 1;
};

// Keeps the store's current key across a block: the key current at
// construction is current again at destruction (the root when it is gone).
class TStoreKeyGuard {
 public:
  explicit TStoreKeyGuard(TMyRegistry& store) : m_store(store), m_id(store.CurrentKeyId()) {}
  ~TStoreKeyGuard() {
    if (!m_store.OpenKeyById(m_id)) m_store.CloseKey();
  }
  TStoreKeyGuard(const TStoreKeyGuard&) = delete;
  TStoreKeyGuard& operator=(const TStoreKeyGuard&) = delete;

 private:
  TMyRegistry& m_store;
  int32_t m_id;
};

// Raw deflate (RFC 1951, no wrapper) at the normal compression level.
std::vector<uint8_t> DeflateRaw(const uint8_t* data, size_t len);
// Inflates exactly expected bytes; false for damaged data or any other size.
bool InflateRaw(const uint8_t* data, size_t len, size_t expected, std::vector<uint8_t>& out);
// Upper case of the letters a to z only, the store's name comparison.
std::string StoreUpper(const std::string& s);

}  // namespace quorix::foundation
