// The application's modal message boxes: the MB_ flags of the window code mapped to Qt's
// buttons, icon and default button, and the ID of the button that closed the box.
#pragma once

#include "platform/win32/Win32Types.h"

#include <string>

class QWidget;

constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_YESNOCANCEL = 0x0003;
constexpr UINT MB_YESNO = 0x0004;
constexpr UINT MB_ICONERROR = 0x0010;
constexpr UINT MB_ICONQUESTION = 0x0020;
constexpr UINT MB_ICONWARNING = 0x0030;
constexpr UINT MB_ICONINFORMATION = 0x0040;
constexpr UINT MB_DEFBUTTON2 = 0x0100;
constexpr UINT MB_DEFBUTTON3 = 0x0200;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Shows text (message-box line ends \r, \r\n, \n) modally over owner. Without a Cancel
// button, Esc and the close box answer the only or the last button (OK, No).
int ShowMessageBox(QWidget* owner, const std::string& text, const std::string& caption, UINT flags);
