#pragma once
// The libraries' export tables: one function pointer per export, typed from
// the public header, for every function the header declares. The lists are
// generated from the headers at build time (cmake/GenerateExports.cmake),
// so a table can never miss or misspell an export.
//
// Library<Table> loads a library and binds its whole table: qxphone, the
// tests and the program load the libraries this way. A scripted fake fills
// a table with its own functions through bindExports, so code written
// against a table runs on either.
#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "halvek/halvek.h"
#include "halvek/halvek_exports.h"
#include "mixbo/mixbo.h"
#include "mixbo/mixbo_exports.h"
#include "platform/library_loader.h"
#include "sondel/sondel.h"
#include "sondel/sondel_exports.h"
#include "tesmar/tesmar.h"
#include "tesmar/tesmar_exports.h"

#define QX_EXPORT_FIELD(name) decltype(&::name) name = nullptr;
#define QX_EXPORT_VISIT(name) visit(#name, self.name);
#define QX_EXPORT_COUNT(name) +1

// A table of the exports LIST(X) names, kept in the library file FILE.
// forEach(table, visit) calls visit(name, entry) in list order.
#define QX_EXPORT_TABLE(Type, FILE, LIST)                                              \
  struct Type {                                                                        \
    static constexpr const char* kFile = FILE;                                         \
    static constexpr size_t kCount = 0 LIST(QX_EXPORT_COUNT);                          \
    LIST(QX_EXPORT_FIELD)                                                              \
    template <class Self, class Visit>                                                 \
    static void forEach([[maybe_unused]] Self& self, [[maybe_unused]] Visit&& visit) { \
      LIST(QX_EXPORT_VISIT)                                                            \
    }                                                                                  \
  };

namespace qx {

QX_EXPORT_TABLE(HalvekExports, "libhalvek.so", QX_HALVEK_EXPORTS)
QX_EXPORT_TABLE(TesmarExports, "libtesmar.so", QX_TESMAR_EXPORTS)
QX_EXPORT_TABLE(SondelExports, "libsondel.so", QX_SONDEL_EXPORTS)
QX_EXPORT_TABLE(MixboExports, "libmixbo.so", QX_MIXBO_EXPORTS)

// The table's export names in list order.
template <class Table>
std::vector<std::string> exportNames() {
  std::vector<std::string> names;
  Table table;
  Table::forEach(table, [&](const char* name, auto&) { names.push_back(name); });
  return names;
}

// Fills every entry with resolve(name), an address or null. Returns the
// first name that resolved to null, the table then all null; null when the
// table is complete.
template <class Table, class Resolve>
const char* bindExports(Table& table, Resolve&& resolve) {
  const char* missing = nullptr;
  Table::forEach(table, [&](const char* name, auto& entry) {
    if (missing != nullptr) return;
    void* address = resolve(name);
    if (address == nullptr) {
      missing = name;
      return;
    }
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(address);
  });
  if (missing != nullptr) table = Table{};
  return missing;
}

// A loaded library with its table bound: all entries or none. The entries
// are members, called as lib.sipCreateCall(...).
template <class Table>
class Library : public Table {
 public:
  Library() = default;
  ~Library() { unload(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The library file beside the running program.
  bool load(std::string* error) { return load(libraryPath(Table::kFile), error); }
  // The library file at path. False with the reason in error (may be null)
  // when the file does not load or lacks an export (the first one missing
  // is also in missingExport()); nothing stays loaded then.
  bool load(const std::string& path, std::string* error) {
    unload();
    if (!m_file.open(path, error)) return false;
    const char* missing =
        bindExports(static_cast<Table&>(*this), [this](const char* name) { return m_file.symbol(name); });
    if (missing == nullptr) return true;
    m_missing = missing;
    if (error != nullptr) *error = path + " lacks the export " + m_missing;
    m_file.close();
    return false;
  }
  // Clears the table and drops the library.
  void unload() {
    static_cast<Table&>(*this) = Table{};
    m_file.close();
    m_missing.clear();
  }
  bool loaded() const { return m_file.isOpen(); }
  const std::string& path() const { return m_file.path(); }
  // The export the last load failed on; empty otherwise.
  const std::string& missingExport() const { return m_missing; }

 private:
  LoadedLibrary m_file;
  std::string m_missing;
};

}  // namespace qx
