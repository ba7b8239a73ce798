// The one UTF-8 decoder of the platform layer, and the character counts the registry's
// limits are stated in.
#pragma once

#include <cstddef>
#include <string>

// Decodes one strict UTF-8 sequence at s[i] (no overlong forms, no surrogates, nothing
// above U+10FFFF); returns its length, or 0 when the byte there does not start one.
std::size_t DecodeUtf8(const std::string& s, std::size_t i, char32_t& cp);
void AppendUtf8(std::string& out, char32_t cp);
bool IsValidUtf8(const std::string& s);
// The length of s in UTF-16 code units, as the system this layer stands in for counts the
// characters of a name: a character beyond U+FFFF counts two, a byte that is not part of
// valid UTF-8 one (it travels as one lone surrogate).
std::size_t Utf16Length(const std::string& s);
// The length in bytes of the control character that starts at s[i], 0 when none does:
// C0 controls and DEL, C1 controls written in UTF-8 (U+0080..U+009F), and a lone byte
// 0x80..0x9F that is not part of a UTF-8 sequence, which terminals may take as a C1 control.
// A caller scanning a text steps over valid UTF-8 sequences, so that their continuation
// bytes are never asked about.
std::size_t ControlCharacterAt(const std::string& s, std::size_t i);
