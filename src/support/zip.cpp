// STUB
#include "support/zip.hpp"
namespace support::zip {
// The variant has two alternatives, so once get_if finds no ZipError, std::get takes the IoError.
std::string display(const Failure& f) { if (auto* z = std::get_if<ZipError>(&f)) return z->text; return std::get<IoError>(f).display(); }
// Must be complete before the destructor and move assignment below, where unique_ptr needs to
// delete it.
struct Writer::Impl {};
Writer::Writer(int) {}
Writer::~Writer() = default;
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
std::expected<void, Failure> Writer::start_entry(std::string_view) { return {}; }
std::expected<void, IoError> Writer::write(std::string_view) { return {}; }
std::expected<void, Failure> Writer::finish() { return {}; }
// The empty test must come first, as back() on an empty string is undefined. Either slash counts,
// so `a/` and `a\` are both directories.
bool EntryInfo::is_dir() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
struct Archive::Impl {};
Archive::Archive(std::unique_ptr<Impl> i) : impl_(std::move(i)) {}
Archive::~Archive() = default;
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
std::expected<Archive, Failure> Archive::open(const std::string&) { return std::unexpected(Failure{ZipError{"stub"}}); }
std::size_t Archive::size() const { return 0; }
std::expected<EntryInfo, ZipError> Archive::entry_header(std::size_t) { return std::unexpected(ZipError{"stub"}); }
std::expected<EntryReader, ZipError> Archive::open_by_name(std::string_view) { return std::unexpected(ZipError{"stub"}); }
struct EntryReader::Impl {};
EntryReader::EntryReader(std::unique_ptr<Impl> i) : impl_(std::move(i)) {}
EntryReader::~EntryReader() = default;
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
// A count of 0 means end of data to the caller; the buffer is left untouched.
std::expected<std::size_t, IoError> EntryReader::read(char*, std::size_t) { return 0; }
}
