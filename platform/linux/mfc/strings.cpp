// Strings of the module's string table: the tables the program registered.
#include "platform/afxwin.h"

BOOL CString::LoadString(UINT id) {
    const char* text = qplat::FindString(id);
    m_text = text ? text : "";
    return text != nullptr && *text != '\0';
}
