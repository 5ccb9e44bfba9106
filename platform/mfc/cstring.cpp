// CString; loading a string of the module's string table is the layer's.
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/afxwin.h"

namespace {
std::size_t Clamp(int v, std::size_t size) {
    return v < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(v), size);
}
}  // namespace

CString CString::Mid(int first) const {
    std::size_t at = Clamp(first, m_text.size());
    return CString(m_text.substr(at));
}

CString CString::Mid(int first, int count) const {
    std::size_t at = Clamp(first, m_text.size());
    return CString(m_text.substr(at, Clamp(count, m_text.size() - at)));
}

CString CString::Left(int count) const {
    return CString(m_text.substr(0, Clamp(count, m_text.size())));
}

CString CString::Right(int count) const {
    std::size_t n = Clamp(count, m_text.size());
    return CString(m_text.substr(m_text.size() - n));
}

int CString::Find(char ch, int start) const {
    auto at = m_text.find(ch, Clamp(start, m_text.size()));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::Find(LPCSTR sub, int start) const {
    auto at = m_text.find(sub ? sub : "", Clamp(start, m_text.size()));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::Compare(LPCSTR other) const {
    return std::strcmp(m_text.c_str(), other ? other : "");
}

int CString::CompareNoCase(LPCSTR other) const {
    return ::strcasecmp(m_text.c_str(), other ? other : "");
}

LPSTR CString::GetBuffer(int minLength) {
    if (minLength > 0 && m_text.size() < static_cast<std::size_t>(minLength)) {
        m_text.resize(static_cast<std::size_t>(minLength), '\0');
    }
    return m_text.data();
}

void CString::ReleaseBuffer(int newLength) {
    if (newLength < 0) {
        m_text.resize(std::strlen(m_text.c_str()));
    } else {
        m_text.resize(Clamp(newLength, m_text.size()));
    }
}

void CString::Format(LPCSTR format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        m_text.clear();
    } else {
        std::string out(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<std::size_t>(n));
        m_text = std::move(out);
    }
    va_end(args);
}
