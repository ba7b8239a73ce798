// Layout, all numbers little-endian:
//   magic "QVVERSN1" (8) | total length u32 | fixed size u16 | 0 u16
//   fixed info: six u32 (only when fixed size is 24)
//   translation count u16, then per translation language u16, code page u16
//   table count u16, then per table: lang-charset (8 ASCII) | string count u16 |
//     per string: key length u16, key, value length u16, value, one zero byte
#include "platform/version/VersionRecord.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace {

// The first eight bytes of every record, with no terminating zero; HasMagic compares against
// exactly these.
constexpr char Magic[8] = {'Q', 'V', 'V', 'E', 'R', 'S', 'N', '1'};
// Magic (8), total length (4), fixed size (2) and a zero word (2); the fixed info, when present,
// starts at this offset.
constexpr std::size_t HeaderSize = 16;
constexpr std::size_t FixedWords = 6;
constexpr std::size_t FixedBytes = FixedWords * 4;

// Appends value little-endian, low byte first: 0x1234 becomes 0x34, 0x12. It throws instead of
// truncating, which is how Serialize reports an oversized count, key or value.
void PutU16(std::string& out, std::size_t value) {
    if (value > 0xFFFF) {
        throw std::length_error("version record: a count or length exceeds 65535");
    }
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

// Appends all four bytes little-endian; a 32-bit field needs no range check.
void PutU32(std::string& out, DWORD value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// Reads forward through the bytes; every read checks the bounds and a failed one sticks.
class Reader {
public:
    // size bounds every read. pos_ never passes it, because reads advance only after Need has
    // succeeded.
    Reader(const BYTE* data, std::size_t size) : data_(data), size_(size) {}
    bool Ok() const { return ok_; }
    std::size_t Pos() const { return pos_; }
    std::size_t U16() {
        if (!Need(2)) {
            return 0;
        }
        std::size_t v = data_[pos_] | (static_cast<std::size_t>(data_[pos_ + 1]) << 8);
        pos_ += 2;
        return v;
    }
    DWORD U32() {
        if (!Need(4)) {
            return 0;
        }
        DWORD v = 0;
        // Builds the value from the highest byte down, so the bytes 2A 00 00 00 give 0x2A.
        for (int i = 3; i >= 0; --i) {
            v = (v << 8) | data_[pos_ + i];
        }
        pos_ += 4;
        return v;
    }
    // Copies n bytes as they are, zeros included. On failure it returns an empty string and
    // consumes nothing.
    std::string Text(std::size_t n) {
        if (!Need(n)) {
            return {};
        }
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return s;
    }
    // A skip past the end fails the reader instead of clamping, so a count that claims more bytes
    // than remain makes the whole walk fail.
    void Skip(std::size_t n) {
        if (Need(n)) {
            pos_ += n;
        }
    }

private:
    bool Need(std::size_t n) {
        // Written as n > size_ - pos_ rather than pos_ + n > size_, so a huge length read from the
        // bytes cannot wrap around. Once false, ok_ stays false, and every later read returns zero
        // or empty.
        if (!ok_ || n > size_ - pos_) {
            ok_ = false;
        }
        return ok_;
    }
    const BYTE* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Compares byte by byte after std::tolower, so the lengths must match, and "040904e4" equals
// "040904E4".
bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Walks the whole record; calls onString(table, key, valueOffset, valueLength) for every
// string and stops early when it returns true. The record's length field bounds the walk.
template <typename OnString>
std::optional<TVersionRecord::Layout> Walk(const BYTE* data, std::size_t size, OnString onString) {
    // HasMagic alone accepts eight bytes, but the header needs all sixteen before its fields are
    // read.
    if (!TVersionRecord::HasMagic(data, size) || size < HeaderSize) {
        return std::nullopt;
    }
    // A separate reader for the length and fixed-size fields, which start at byte 8, right after
    // the magic.
    Reader header(data + 8, size - 8);
    const DWORD total = header.U32();
    const std::size_t fixedSize = header.U16();
    // From here the walk is bounded by total, not size, so bytes after the record in the buffer
    // are ignored. A fixed part other than none or the six words is rejected.
    if (total < HeaderSize || total > size || (fixedSize != 0 && fixedSize != FixedBytes)) {
        return std::nullopt;
    }
    Reader r(data, total);
    r.Skip(HeaderSize);
    TVersionRecord::Layout layout;
    layout.FixedOffset = r.Pos();
    layout.FixedSize = fixedSize;
    r.Skip(fixedSize);
    // After a failed skip this reads zero and the reader stays failed, so the check after the loop
    // still rejects the record.
    layout.TranslationCount = r.U16();
    layout.TranslationsOffset = r.Pos();
    // There are at most 65535 translations of 4 bytes each, so the product cannot overflow.
    r.Skip(layout.TranslationCount * 4);
    const std::size_t tables = r.U16();
    for (std::size_t t = 0; t < tables && r.Ok(); ++t) {
        const std::string langCharset = r.Text(8);
        const std::size_t strings = r.U16();
        for (std::size_t s = 0; s < strings && r.Ok(); ++s) {
            // The key's length is read first, then the key; a truncated key fails the reader.
            const std::string key = r.Text(r.U16());
            const std::size_t valueLength = r.U16();
            const std::size_t valueOffset = r.Pos();
            r.Skip(valueLength);
            const std::string zero = r.Text(1);
            // Ok is checked before indexing, because a failed Text returns an empty string. Each
            // value must end in the zero byte that Serialize writes.
            if (!r.Ok() || zero[0] != '\0') {
                return std::nullopt;
            }
            // The length passed on counts that zero, so a 5-byte value "1.5.0" gives 6.
            if (onString(langCharset, key, valueOffset, valueLength + 1)) {
                // A match ends the walk here, so the bytes after the matching string are not
                // checked.
                return layout;
            }
        }
    }
    // The record must end exactly at its length field. A record with no fixed part, no
    // translations and no tables is 16 + 2 + 2 = 20 bytes, and total must then be 20.
    if (!r.Ok() || r.Pos() != total) {
        return std::nullopt;
    }
    return layout;
}

} // namespace

std::string TVersionRecord::Serialize() const {
    std::string out(Magic, sizeof Magic);
    PutU32(out, 0); // total length, filled in at the end
    // FixedBytes is 24, the six words written below.
    PutU16(out, Fixed ? FixedBytes : 0);
    PutU16(out, 0);
    if (Fixed) {
        for (DWORD word : {Fixed->FileVersionMS, Fixed->FileVersionLS, Fixed->ProductVersionMS,
                           Fixed->ProductVersionLS, Fixed->FileFlagsMask, Fixed->FileFlags}) {
            PutU32(out, word);
        }
    }
    // PutU16 throws when more than 65535 translations are listed; the same holds for tables and
    // strings below.
    PutU16(out, Translations.size());
    for (const Translation& t : Translations) {
        PutU16(out, t.Language);
        PutU16(out, t.CodePage);
    }
    PutU16(out, Tables.size());
    for (const StringTable& table : Tables) {
        // Only the length is enforced here, because Walk reads exactly eight bytes as a table's
        // name.
        if (table.LangCharset.size() != 8) {
            throw std::length_error("version record: a string table's name must be 8 digits");
        }
        out += table.LangCharset;
        PutU16(out, table.Strings.size());
        for (const auto& [key, value] : table.Strings) {
            PutU16(out, key.size());
            out += key;
            PutU16(out, value.size());
            out += value;
            // This zero is what Walk requires after each value, and what lets VerQueryValueA hand
            // a value out as a C string.
            out.push_back('\0');
        }
    }
    // The total is known only now. Bytes 8 to 11, left zero above, receive it little-endian.
    const DWORD total = static_cast<DWORD>(out.size());
    for (int i = 0; i < 4; ++i) {
        out[8 + i] = static_cast<char>((total >> (8 * i)) & 0xFF);
    }
    return out;
}

bool TVersionRecord::HasMagic(const BYTE* data, std::size_t size) {
    // A null pointer or fewer than eight bytes count as no match rather than an error.
    return data != nullptr && size >= sizeof Magic && std::memcmp(data, Magic, sizeof Magic) == 0;
}

std::optional<TVersionRecord::Layout> TVersionRecord::Locate(const BYTE* data, std::size_t size) {
    // The callback never asks to stop, so the walk covers every string and ends with the
    // exact-length check.
    return Walk(data, size, [](const std::string&, const std::string&, std::size_t, std::size_t) {
        return false;
    });
}

std::optional<std::pair<std::size_t, std::size_t>>
TVersionRecord::FindString(const BYTE* data, std::size_t size, const std::string& langCharset,
                           const std::string& key) {
    std::optional<std::pair<std::size_t, std::size_t>> found;
    auto layout = Walk(data, size,
                       [&](const std::string& table, const std::string& name, std::size_t offset,
                           std::size_t length) {
                           // The first string with a matching table and key wins, and later
                           // duplicates are never reached.
                           if (SameText(table, langCharset) && SameText(name, key)) {
                               found = std::make_pair(offset, length);
                               return true;
                           }
                           return false;
                       });
    // A damaged record gives nullopt just as a missing key does. The returned offset is relative
    // to data.
    if (!layout) {
        return std::nullopt;
    }
    return found;
}

std::optional<std::pair<DWORD, DWORD>> TVersionRecord::ParseVersion(const std::string& text) {
    unsigned parts[4] = {};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    // Reads four parts: a dot before every part but the first, then a decimal number.
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') {
                return std::nullopt;
            }
            ++p;
        }
        // from_chars accepts no sign and no leading space, and an empty part such as the one in
        // "1..2.3" fails here.
        auto [next, ec] = std::from_chars(p, end, parts[i]);
        if (ec != std::errc() || next == p || parts[i] > 0xFFFF) {
            return std::nullopt;
        }
        p = next;
    }
    if (p != end) {
        return std::nullopt;
    }
    return std::make_pair(static_cast<DWORD>((parts[0] << 16) | parts[1]),
                          static_cast<DWORD>((parts[2] << 16) | parts[3]));
}
