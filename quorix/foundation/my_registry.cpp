/*
 * Keeps a settings tree in memory as one flat list of fixed-size records and turns it into a byte
 * stream and back. Nodes refer to each other by id only, the root being id 1, so lookups scan the
 * list and paths are resolved by walking down from the root. Value reads and writes act on the
 * current key, so OpenKey or OpenKeyById has to come before them. Writers go through PrepareValue,
 * readers through FindValue, and changes end in SetModified, which notifies OnChange. Loading
 * parses and checks a whole stream into a separate list before the live tree is replaced.
 */
#include "quorix/foundation/my_registry.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>

namespace quorix::foundation {

namespace {

constexpr char kMagic[8] = {'$', 'K', 'S', 't', 'o', 'r', 'e', '$'};

// Builds the number from single bytes, low byte first, so the result depends on neither the
// machine's byte order nor the pointer's alignment. Bytes 2, 1, 0, 0 give 2 + 1*256 = 258.
int32_t getI32(const uint8_t* p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return int32_t(v);
}

void putI32(uint8_t* p, int32_t value) {
  const uint32_t v = uint32_t(value);
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// A name that fills all 64 bytes has no terminating zero, so the scan also stops at the end of the
// field.
std::string nameOfField(const uint8_t* field) {
  size_t n = 0;
  while (n < kStoreNameField && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// Returns false so that a check can report and leave in one statement; error may be null when the
// caller does not want the reason.
bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// Reads and checks every record; out receives the nodes only when the whole
// stream is sound. used is the number of bytes the records took.
bool parseStream(const uint8_t* data, size_t len, std::vector<TMyStoreNode>* out, size_t* used,
                 std::string* error) {
  if (len < kStoreHeaderSize) return fail(error, "shorter than the header");
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) return fail(error, "no $KStore$ header");
  if (data[8] != 1 || data[9] != 0) return fail(error, "unknown format version");

  std::vector<TMyStoreNode> nodes;
  size_t off = kStoreHeaderSize;
  // off never passes len, so the unsigned subtraction cannot wrap. Fewer than 104 bytes left over
  // end the loop without an error and are not counted in used.
  while (len - off >= kStoreRecordSize) {
    TMyStoreNode node;
    std::memcpy(node.rec.data(), data + off, kStoreRecordSize);
    off += kStoreRecordSize;
    const std::string where = "record at offset " + std::to_string(off - kStoreRecordSize) + ": ";
    const uint8_t kind = node.Kind();
    const uint8_t type = node.ValueType();
    if (kind != kNodeKey && kind != kNodeValue) return fail(error, where + "unknown kind");
    if (type > kTypeBinary) return fail(error, where + "unknown value type");
    if (kind == kNodeKey && type != kTypeKey) return fail(error, where + "key with a value type");
    if (kind == kNodeValue && type == kTypeKey) return fail(error, where + "value without a type");
    node.name = nameOfField(node.rec.data() + 10);
    const int64_t size = node.Size();
    const size_t left = len - off;
    if (type == kTypeString) {
      // The extra byte is the text's terminator. The sum is made in 64 bits, so a size of
      // INT32_MAX cannot overflow it.
      if (size < 0 || uint64_t(size) + 1 > left) return fail(error, where + "text runs past the end");
      const char* text = reinterpret_cast<const char*>(data + off);
      // The text ends at its first zero, and the size field is rewritten to match, because a save
      // writes the text at its real length. off still moves by the size the stream gave: size 5
      // holding "ab", a zero and "cd" yields text "ab" with size 2, while off advances 6 bytes.
      node.text.assign(text, strnlen(text, size_t(size)));
      putI32(node.rec.data() + 76, int32_t(node.text.size()));
      off += size_t(size) + 1;
    } else if (type == kTypeBinary) {
      const int64_t dsize = node.DeflatedSize();
      if (dsize < 0 || uint64_t(dsize) > left) return fail(error, where + "data runs past the end");
      // The claimed size is checked before InflateRaw allocates a buffer of that size.
      if (size < 0 || size > kStoreMaxBinarySize) return fail(error, where + "binary too large");
      node.deflated.assign(data + off, data + off + dsize);
      std::vector<uint8_t> check;
      // The inflated bytes are thrown away; this only proves that the value can be read later. The
      // node keeps the deflated form.
      if (!InflateRaw(node.deflated.data(), node.deflated.size(), size_t(size), check))
        return fail(error, where + "binary does not inflate to its size");
      off += size_t(dsize);
    }
    // Strings and binaries live behind the record, so their in-record value area carries nothing
    // and is zeroed.
    if (type == kTypeString || type == kTypeBinary) std::fill_n(node.rec.data() + 92, 10, 0);
    nodes.push_back(std::move(node));
  }

  // The tree: unique ids in range, root 1, every parent an existing key, no cycles.
  std::unordered_map<int32_t, size_t> index;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const int32_t id = nodes[i].Id();
    // The upper limit leaves room for NextNodeId, which adds 1 to the highest id without
    // overflowing.
    if (id < 1 || id > INT32_MAX - 1) return fail(error, "id out of range: " + std::to_string(id));
    if (!index.emplace(id, i).second) return fail(error, "duplicate id " + std::to_string(id));
  }
  auto root = index.find(1);
  if (root == index.end()) return fail(error, "no root key");
  if (nodes[root->second].Kind() != kNodeKey || nodes[root->second].ParentId() != 0)
    return fail(error, "id 1 is not a root key");
  // Parents are checked only after all ids are indexed, since a child's record may come before its
  // parent's.
  for (const TMyStoreNode& n : nodes) {
    if (n.Id() == 1) continue;
    auto parent = index.find(n.ParentId());
    if (parent == index.end() || nodes[parent->second].Kind() != kNodeKey)
      return fail(error, "node " + std::to_string(n.Id()) + " has no parent key");
  }
  // 0 unvisited, 1 on the current climb, 2 reaches the root.
  std::vector<uint8_t> state(nodes.size(), 0);
  state[root->second] = 2;
  std::vector<size_t> climb;
  // Climbs from each node towards the root and stops at the first node already visited. Meeting
  // state 1 means the climb ran into itself, as earlier climbs left their nodes at 2. With parents
  // 3 -> 2 -> 1, starting at 3 marks 3 and 2, stops at the root and sets both to 2; with 3 -> 4 ->
  // 3 it comes back to 3 in state 1 and fails. Every node is marked once, so the pass stays
  // linear.
  for (size_t i = 0; i < nodes.size(); ++i) {
    climb.clear();
    size_t at = i;
    while (state[at] == 0) {
      state[at] = 1;
      climb.push_back(at);
      at = index.at(nodes[at].ParentId());
    }
    if (state[at] == 1) return fail(error, "parent cycle at node " + std::to_string(nodes[i].Id()));
    for (size_t c : climb) state[c] = 2;
  }
  if (out) *out = std::move(nodes);
  if (used) *used = off;
  return true;
}

}  // namespace

// Byte offsets in a record: id 0, parent id 4, kind 8, value type 9, name 10 to 73, size 76,
// deflated size 80, tag 88, value area from 92.
int32_t TMyStoreNode::Id() const { return getI32(rec.data()); }
int32_t TMyStoreNode::ParentId() const { return getI32(rec.data() + 4); }
int32_t TMyStoreNode::Size() const { return getI32(rec.data() + 76); }
int32_t TMyStoreNode::DeflatedSize() const { return getI32(rec.data() + 80); }
int32_t TMyStoreNode::ValueTag() const { return getI32(rec.data() + 88); }

// Independent of the locale. Bytes outside a to z stay as they are, so accented letters that
// differ in case remain different names.
std::string StoreUpper(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return r;
}

std::vector<uint8_t> DeflateRaw(const uint8_t* data, size_t len) {
  z_stream z{};
  // Negative window bits select raw deflate without a zlib header or checksum; InflateRaw has to
  // use the same setting.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  // With deflateBound as the buffer size a single deflate call can finish the stream.
  std::vector<uint8_t> out(deflateBound(&z, uLong(len)) + 16);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = uInt(len);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // Even empty input deflates to a few bytes, so an empty result can only mean failure.
  // WriteBinaryData relies on that.
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

bool InflateRaw(const uint8_t* data, size_t len, size_t expected, std::vector<uint8_t>& out) {
  if (expected > size_t(kStoreMaxBinarySize)) return false;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  // One spare byte shows data that inflates to more than expected.
  std::vector<uint8_t> buf(expected + 1);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = uInt(len);
  z.next_out = buf.data();
  z.avail_out = uInt(buf.size());
  const int rc = inflate(&z, Z_FINISH);
  // Both conditions are needed: the stream must have ended and have given exactly the expected
  // count. For expected 10, data of 11 bytes fits the buffer but fails the count, and longer data
  // never reaches the end. out is left alone on failure.
  const bool ok = rc == Z_STREAM_END && z.total_out == expected;
  inflateEnd(&z);
  if (!ok) return false;
  buf.resize(expected);
  out = std::move(buf);
  return true;
}

TMyRegistry::TMyRegistry() { AddRootKey(); }

// The parent id stays 0 from the zeroed record, which is what parseStream demands of id 1. The
// list must be empty here, as ids are unique.
void TMyRegistry::AddRootKey() {
  TMyStoreNode root;
  putI32(root.rec.data(), 1);
  root.rec[8] = kNodeKey;
  root.rec[84] = 1;
  m_nodes.push_back(root);
  m_current = 1;
}

// The flag is set before the callback runs, so OnChange sees the new state. Repeated writes to an
// already modified store do not call it again.
void TMyRegistry::SetModified(bool value) {
  if (m_modified == value) return;
  m_modified = value;
  if (OnChange) OnChange(*this);
}

// Comes back with a lone root as the current key. The flag is reset last, so a callback finds the
// tree already emptied; with false the flag keeps its value.
void TMyRegistry::Clear(bool resetModified) {
  m_nodes.clear();
  AddRootKey();
  if (resetModified) SetModified(false);
}

// Writes the zero-padded header, then each record followed directly by its text and terminator or
// its deflated bytes. The size fields in the records must already match those lengths, because
// parseStream uses them to find the next record; the writers and the loader keep them in step.
void TMyRegistry::SaveToStream(TMemoryStream& stream) {
  std::vector<uint8_t> buf(kStoreHeaderSize, 0);
  std::memcpy(buf.data(), kMagic, sizeof kMagic);
  buf[8] = 1;
  for (const TMyStoreNode& n : m_nodes) {
    buf.insert(buf.end(), n.rec.begin(), n.rec.end());
    if (n.ValueType() == kTypeString) {
      buf.insert(buf.end(), n.text.begin(), n.text.end());
      buf.push_back(0);
    } else if (n.ValueType() == kTypeBinary) {
      buf.insert(buf.end(), n.deflated.begin(), n.deflated.end());
    }
  }
  stream.Write(buf.data(), buf.size());
  SetModified(false);
}

bool TMyRegistry::ValidateStream(const uint8_t* data, size_t len, std::string* error) {
  return parseStream(data, len, nullptr, nullptr, error);
}

// Reads from the stream's current position, not its start, and on success leaves the position just
// behind the last record. On failure the position does not move.
bool TMyRegistry::LoadFromStream(TMemoryStream& stream) {
  std::vector<TMyStoreNode> nodes;
  size_t used = 0;
  const uint8_t* data = stream.Bytes().data() + stream.Position();
  if (!parseStream(data, stream.Remaining(), &nodes, &used, nullptr)) return false;
  stream.Seek(stream.Position() + used);
  m_nodes = std::move(nodes);
  // Ids of the old tree mean nothing in the new one, so the current key goes back to the root.
  m_current = 1;
  SetModified(false);
  return true;
}

// Returns a pointer into m_nodes. Adding or removing a node can move the list, so the pointer must
// not be kept across such a call. Id 0, the "not found" answer of the searches, matches no node
// and gives null.
const TMyStoreNode* TMyRegistry::GetNode(int32_t id) const {
  for (const TMyStoreNode& n : m_nodes)
    if (n.Id() == id) return &n;
  return nullptr;
}

TMyStoreNode* TMyRegistry::NodeById(int32_t id) { return const_cast<TMyStoreNode*>(GetNode(id)); }

// Looks only at direct children of parentId and only at the given kind, so a key and a value may
// share a name. Letter case is ignored, and the first match in list order wins.
int32_t TMyRegistry::FindNode(const std::string& name, uint8_t kind, int32_t parentId) const {
  if (name.size() > kStoreNameField) return 0;
  const std::string upper = StoreUpper(name);
  auto sameName = [&upper](const std::string& other) {
    if (other.size() != upper.size()) return false;
    for (size_t i = 0; i < other.size(); ++i) {
      const char c = other[i] >= 'a' && other[i] <= 'z' ? char(other[i] - 'a' + 'A') : other[i];
      if (c != upper[i]) return false;
    }
    return true;
  };
  for (const TMyStoreNode& n : m_nodes)
    if (n.ParentId() == parentId && n.Kind() == kind && sameName(n.name)) return n.Id();
  return 0;
}

// Gaps are not filled, but the highest id is used again once its node is gone: ids 1, 2, 5 give 6,
// and after deleting 5 the next is 3. An id kept across a delete may therefore name a newer node.
int32_t TMyRegistry::NextNodeId() const {
  int32_t maxId = 0;
  for (const TMyStoreNode& n : m_nodes) maxId = std::max(maxId, n.Id());
  return maxId + 1;
}

std::vector<std::string> TMyRegistry::SplitPath(const std::string& path) {
  std::vector<std::string> pieces;
  size_t start = path.find_first_not_of('\\');
  if (start == std::string::npos) return pieces;
  for (;;) {
    const size_t end = path.find('\\', start);
    if (end == std::string::npos) {
      pieces.push_back(path.substr(start));
      break;
    }
    pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  return pieces;
}

// Paths start at the root, never at the current key. An empty path or one of backslashes only has
// no pieces and gives the root, 1; a missing piece gives 0.
int32_t TMyRegistry::Walk(const std::string& path) const {
  int32_t id = 1;
  for (const std::string& piece : SplitPath(path)) {
    id = FindNode(piece, kNodeKey, id);
    if (id == 0) return 0;
  }
  return id;
}

int32_t TMyRegistry::AppendNode(int32_t parentId, uint8_t kind, uint8_t type, const std::string& name) {
  // A name must fit the field with its terminator and cannot hold a zero.
  if (name.size() > kStoreMaxName || name.find('\0') != std::string::npos) return 0;
  const int32_t id = NextNodeId();
  // Refuses the id that parseStream would reject, so a full store fails here instead of saving a
  // stream that cannot be loaded.
  if (id <= 1 || id > INT32_MAX - 1) return 0;
  TMyStoreNode n;
  putI32(n.rec.data(), id);
  putI32(n.rec.data() + 4, parentId);
  n.rec[8] = kind;
  n.rec[9] = type;
  // The record starts zeroed and the name has at most 63 bytes, so a terminator always follows it.
  std::memcpy(n.rec.data() + 10, name.data(), name.size());
  n.rec[84] = kind == kNodeKey ? 1 : 0;
  n.name = name;
  m_nodes.push_back(std::move(n));
  return id;
}

bool TMyRegistry::KeyExists(const std::string& path) const { return Walk(path) != 0; }
int32_t TMyRegistry::GetKeyId(const std::string& path) const { return Walk(path); }
void TMyRegistry::CloseKey() { m_current = 1; }

// Does not change the current key. An existing path also counts as a modification.
bool TMyRegistry::CreateKey(const std::string& path) {
  if (KeyExists(path)) {
    SetModified(true);
    return true;
  }
  int32_t id = 1;
  for (const std::string& piece : SplitPath(path)) {
    const int32_t next = FindNode(piece, kNodeKey, id);
    // Pieces that exist are reused: with A present, A\B adds only B beneath it.
    id = next ? next : AppendNode(id, kNodeKey, kTypeKey, piece);
    if (id == 0) return false;
  }
  SetModified(true);
  return true;
}

// The current key changes only on success; after false, reads and writes still go to the key that
// was open before.
bool TMyRegistry::OpenKey(const std::string& path, bool canCreate) {
  if (canCreate && !KeyExists(path)) CreateKey(path);
  const int32_t id = Walk(path);
  if (id == 0) return false;
  m_current = id;
  return true;
}

bool TMyRegistry::OpenKeyById(int32_t id) {
  const TMyStoreNode* n = GetNode(id);
  if (!n || n->Kind() != kNodeKey) return false;
  m_current = id;
  return true;
}

int32_t TMyRegistry::OpenOrCreateSubKey(int32_t parentId, const std::string& name) {
  const TMyStoreNode* parent = GetNode(parentId);
  if (!parent || parent->Kind() != kNodeKey) return 0;
  if (const int32_t id = FindNode(name, kNodeKey, parentId)) return id;
  const int32_t id = AppendNode(parentId, kNodeKey, kTypeKey, name);
  if (id) SetModified(true);
  return id;
}

// Puts names together from the key upwards: for B under A under the root, path is first \B, then
// \A\B. The root's own name never appears, and an unknown id gives an empty string.
std::string TMyRegistry::PathOfKey(int32_t id) const {
  if (id == 1) return GetNode(1) ? "\\" : "";
  std::string path;
  // Loaded trees are checked for cycles; the bound keeps this finite anyway.
  for (size_t steps = 0; steps <= m_nodes.size(); ++steps) {
    const TMyStoreNode* n = GetNode(id);
    if (!n) return "";
    path = "\\" + n->name + path;
    if (n->ParentId() <= 1) return path;
    id = n->ParentId();
  }
  return "";
}

std::string TMyRegistry::GetCurrentPath() const { return PathOfKey(m_current); }

void TMyRegistry::ListSubKeysOf(int32_t keyId, std::vector<std::string>& out) const {
  out.clear();
  for (const TMyStoreNode& n : m_nodes)
    if (n.ParentId() == keyId && n.Kind() == kNodeKey && n.Id() != keyId) out.push_back(n.name);
}

void TMyRegistry::ListValuesOf(int32_t keyId, std::vector<std::string>& out) const {
  out.clear();
  for (const TMyStoreNode& n : m_nodes)
    if (n.ParentId() == keyId && n.Kind() == kNodeValue) out.push_back(n.name);
}

void TMyRegistry::GetKeyNames(std::vector<std::string>& out) const { ListSubKeysOf(m_current, out); }
void TMyRegistry::GetValueNames(std::vector<std::string>& out) const { ListValuesOf(m_current, out); }

void TMyRegistry::DeleteKey(const std::string& path) {
  // The key is found by the same walk OpenKey uses and removed by id with
  // everything below it, so keys with empty names cannot send it in circles.
  const int32_t id = Walk(path);
  // An empty path also resolves to the root, so it empties the whole store.
  if (id == 1) {
    Clear(true);
    return;
  }
  if (id == 0) return;
  std::unordered_map<int32_t, std::vector<int32_t>> children;
  for (const TMyStoreNode& n : m_nodes)
    if (n.Kind() == kNodeKey && n.Id() != 1) children[n.ParentId()].push_back(n.Id());
  std::vector<int32_t> doomedKeys{id};
  // The list grows while it is walked, which collects the subtree level by level; the index stays
  // valid when the vector reallocates, where an iterator would not.
  for (size_t i = 0; i < doomedKeys.size(); ++i) {
    auto it = children.find(doomedKeys[i]);
    if (it != children.end())
      doomedKeys.insert(doomedKeys.end(), it->second.begin(), it->second.end());
  }
  std::sort(doomedKeys.begin(), doomedKeys.end());
  auto doomed = [&](int32_t k) { return std::binary_search(doomedKeys.begin(), doomedKeys.end(), k); };
  // Keys go by their own id, values by their parent's. Deleting key 3 with subkey 4 makes the list
  // {3, 4}, and value 7 under key 4 goes because its parent is listed.
  std::erase_if(m_nodes, [&](const TMyStoreNode& n) {
    return n.Kind() == kNodeKey ? doomed(n.Id()) : doomed(n.ParentId());
  });
  if (doomed(m_current)) m_current = 1;
  SetModified(true);
}

// kTypeKey stands for "any type" here, since no value node carries it. With another type a
// mismatch counts as missing, so ReadInteger on a stored bool returns the default.
const TMyStoreNode* TMyRegistry::FindValue(const std::string& name, uint8_t type) const {
  const TMyStoreNode* n = GetNode(FindNode(name, kNodeValue, m_current));
  if (!n || (type != kTypeKey && n->ValueType() != type)) return nullptr;
  return n;
}

bool TMyRegistry::ValueExists(const std::string& name) const { return FindValue(name, kTypeKey) != nullptr; }

uint8_t TMyRegistry::GetDataType(const std::string& name) const {
  const TMyStoreNode* n = FindValue(name, kTypeKey);
  return n ? n->ValueType() : 0;
}

// Finds or creates the value under the current key. An existing value never changes its type:
// writing a string over an integer gets null and the write is dropped, so DeleteValue has to come
// first. A name that AppendNode refuses also ends in null.
TMyStoreNode* TMyRegistry::PrepareValue(const std::string& name, uint8_t type) {
  if (!GetNode(m_current)) return nullptr;
  int32_t id = FindNode(name, kNodeValue, m_current);
  if (id == 0) id = AppendNode(m_current, kNodeValue, type, name);
  TMyStoreNode* n = NodeById(id);
  if (!n || n->ValueType() != type) return nullptr;
  return n;
}

// For values that fit in the record itself; size must not exceed the 10 bytes cleared here.
// Clearing first leaves zeros behind a shorter value.
void TMyRegistry::WriteValue(const std::string& name, uint8_t type, const void* bytes, int32_t size) {
  TMyStoreNode* n = PrepareValue(name, type);
  if (!n) return;
  putI32(n->rec.data() + 76, size);
  std::fill_n(n->rec.data() + 92, 10, 0);
  std::memcpy(n->rec.data() + 92, bytes, size_t(size));
  SetModified(true);
}

void TMyRegistry::WriteBool(const std::string& name, bool value) {
  const uint8_t b = value ? 1 : 0;
  WriteValue(name, kTypeBool, &b, 1);
}

void TMyRegistry::WriteInteger(const std::string& name, int32_t value) {
  uint8_t b[4];
  putI32(b, value);
  WriteValue(name, kTypeInteger, b, 4);
}

void TMyRegistry::WriteFloat(const std::string& name, double value) {
  // The double's 8 bytes are copied as the machine holds them, unlike integers, which putI32 lays
  // out low byte first.
  WriteValue(name, kTypeFloat, &value, 8);
}

void TMyRegistry::WriteDateTime(const std::string& name, TDateTime value) {
  WriteValue(name, kTypeDateTime, &value, 8);
}

void TMyRegistry::WriteString(const std::string& name, const std::string& value) {
  // The stream ends texts with a zero, so anything from the first zero on is cut before storing.
  // Without a zero, find gives npos and the whole value is taken.
  const std::string text = value.substr(0, value.find('\0'));
  if (text.size() > size_t(INT32_MAX) - 1) return;
  TMyStoreNode* n = PrepareValue(name, kTypeString);
  if (!n) return;
  n->text = text;
  putI32(n->rec.data() + 76, int32_t(text.size()));
  putI32(n->rec.data() + 80, 0);
  SetModified(true);
}

void TMyRegistry::WriteBinaryData(const std::string& name, TMemoryStream& stream) {
  // Larger data would make a store that no load accepts.
  if (stream.Size() > size_t(kStoreMaxBinarySize)) return;
  TMyStoreNode* n = PrepareValue(name, kTypeBinary);
  if (!n) return;
  const std::vector<uint8_t>& data = stream.Bytes();
  std::vector<uint8_t> deflated = DeflateRaw(data.data(), data.size());
  if (deflated.empty()) return;
  // Size holds the plain length and DeflatedSize the stored one; the first is what ReadBinaryData
  // expects back, the second is how far a load reads.
  n->deflated = std::move(deflated);
  putI32(n->rec.data() + 76, int32_t(data.size()));
  putI32(n->rec.data() + 80, int32_t(n->deflated.size()));
  SetModified(true);
}

bool TMyRegistry::ReadBool(const std::string& name, bool def) const {
  const TMyStoreNode* n = FindValue(name, kTypeBool);
  return n ? n->ValueArea()[0] != 0 : def;
}

int32_t TMyRegistry::ReadInteger(const std::string& name, int32_t def) const {
  const TMyStoreNode* n = FindValue(name, kTypeInteger);
  return n ? getI32(n->ValueArea()) : def;
}

double TMyRegistry::ReadFloat(const std::string& name, double def) const {
  const TMyStoreNode* n = FindValue(name, kTypeFloat);
  if (!n) return def;
  double v;
  std::memcpy(&v, n->ValueArea(), 8);
  return v;
}

TDateTime TMyRegistry::ReadDateTime(const std::string& name, TDateTime def) const {
  const TMyStoreNode* n = FindValue(name, kTypeDateTime);
  if (!n) return def;
  double v;
  std::memcpy(&v, n->ValueArea(), 8);
  return v;
}

std::string TMyRegistry::ReadString(const std::string& name, const std::string& def) const {
  const TMyStoreNode* n = FindValue(name, kTypeString);
  return n ? n->text : def;
}

bool TMyRegistry::ReadBinaryData(const std::string& name, TMemoryStream& stream) const {
  const TMyStoreNode* n = FindValue(name, kTypeBinary);
  if (!n || n->Size() < 0) return false;
  // Inflates into a buffer of its own, so the caller's stream is untouched when the data turns out
  // bad.
  std::vector<uint8_t> plain;
  if (!InflateRaw(n->deflated.data(), n->deflated.size(), size_t(n->Size()), plain)) return false;
  stream.Write(plain.data(), plain.size());
  return true;
}

int32_t TMyRegistry::ReadValueTag(const std::string& name) const {
  const TMyStoreNode* n = FindValue(name, kTypeKey);
  return n ? n->ValueTag() : 0;
}

// The tag has its own field in the record, so it works for a value of any type and leaves the
// value unchanged. A missing value is not created.
void TMyRegistry::WriteValueTag(const std::string& name, int32_t tag) {
  TMyStoreNode* n = NodeById(FindNode(name, kNodeValue, m_current));
  if (!n) return;
  putI32(n->rec.data() + 88, tag);
  SetModified(true);
}

void TMyRegistry::DeleteValue(const std::string& name) {
  const int32_t id = FindNode(name, kNodeValue, m_current);
  if (id == 0) return;
  // A value has no children, as parents must be keys, so removing the one node is enough.
  std::erase_if(m_nodes, [id](const TMyStoreNode& n) { return n.Id() == id; });
  SetModified(true);
}

}  // namespace quorix::foundation
