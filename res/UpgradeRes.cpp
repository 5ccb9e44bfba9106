// The program's resources. Language of every resource: Chinese (Simplified, PRC).
#include "res/UpgradeRes.h"

#include <array>

#include "platform/windows.h"
#include "res/resource.h"

namespace {

using qplat::DialogInitEntry;
using qplat::DialogItemTemplate;
using qplat::DialogTemplate;

constexpr WORD kLanguage = 0x0804;  // MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED)
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// The maker's address, shown in the main caption and in the About box.
#define QINTARA_WEB_ADDRESS "qintara.example"

constexpr DialogItemTemplate kUpgradeItems[] = {
    {"BUTTON", "...", IDC_BROWSE, kChild | BS_PUSHBUTTON | WS_TABSTOP, 0, 229, 44, 24, 22},
    {"BUTTON", "升级(&S)", IDC_UPGRADE, kChild | BS_PUSHBUTTON | WS_TABSTOP, 0, 67, 98, 51, 20},
    {"BUTTON", "终止(&E)", IDC_STOP, kChild | BS_PUSHBUTTON | WS_TABSTOP, 0, 147, 98, 51, 20},
    {"COMBOBOX", "", IDC_PORT, kChild | CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP, 0,
     15, 27, 63, 68},
    {"COMBOBOX", "", IDC_BAUD_RATE, kChild | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 15, 47,
     63, 66},
    {"COMBOBOX", "", IDC_MODEL, kChild | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP | WS_DISABLED,
     0, 15, 69, 63, 39},
    {"BUTTON", "串口", IDC_STATIC, kChild | BS_GROUPBOX, 0, 8, 15, 77, 75},
    {"STATIC", "直接拖动文件到编辑框", IDC_STATIC, kChild | SS_RIGHT | WS_GROUP, 0, 129, 29, 81, 8},
    {"EDIT", "", IDC_FILE_PATH, kChild | ES_MULTILINE | ES_AUTOVSCROLL | WS_BORDER | WS_TABSTOP, 0,
     101, 45, 128, 20},
    {"BUTTON", "升级", IDC_STATIC, kChild | BS_GROUPBOX, 0, 95, 15, 163, 75},
    {"msctls_progress32", "Progress1", IDC_PROGRESS, kChild | WS_BORDER, 0, 0, 131, 265, 8},
};

constexpr DialogInitEntry kUpgradeInit[] = {
    {IDC_MODEL, CB_ADDSTRING, "HV310"},
    {IDC_MODEL, CB_ADDSTRING, "HV320"},
    {IDC_MODEL, CB_ADDSTRING, "Orvik"},
};

constexpr DialogItemTemplate kAboutItems[] = {
    {"STATIC", "#128", IDC_STATIC, kChild | SS_ICON, 0, 11, 17, 20, 20},
    {"STATIC", "Qintara升级", IDC_STATIC, kChild | SS_LEFT | SS_NOPREFIX | WS_GROUP, 0, 40, 10, 119,
     8},
    {"STATIC", "Qintara 设备有限公司\r\n版权所有 (C) 2024", IDC_STATIC, kChild | SS_LEFT | WS_GROUP,
     0, 39, 66, 102, 19},
    {"BUTTON", "确定", IDOK, kChild | BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 0, 184, 7, 50, 14},
    {"STATIC", QINTARA_WEB_ADDRESS, IDC_STATIC, kChild | SS_LEFT | WS_GROUP, 0, 160, 75, 74, 11},
    {"STATIC",
     "V1.0:第一版\r\nV1.1:优化低波特率的成功率\r\nV1.2:修正串口识别\r\nV1.3加入快捷键和声音提示",
     IDC_STATIC, kChild | SS_LEFT | WS_GROUP, 0, 40, 24, 176, 42},
};

constexpr DialogTemplate kDialogs[] = {
    {IDD_ABOUTBOX,
     false,
     WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
     0,
     0,
     0,
     241,
     89,
     "关于Qintara升级",
     9,
     400,
     false,
     0,
     "宋体",
     kAboutItems,
     {}},
    // The font's character set is the default one (DEFAULT_CHARSET, 1): the face is then found
    // by its name whatever the system's code page, as the template asks.
    {IDD_UPGRADE_DIALOG, true,
     WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_SETFONT,
     WS_EX_APPWINDOW | WS_EX_ACCEPTFILES, 0, 0, 265, 138,
     "Qintara升级V1.7    (" QINTARA_WEB_ADDRESS ")", 9, 400, false, 1, "宋体", kUpgradeItems,
     kUpgradeInit},
};

constexpr qplat::StringResource kStrings[] = {
    {IDS_ABOUTBOX, "关于Qintara升级(&A)..."},
};

template <int Size, int Bits>
const std::uint32_t* IconPixels() {
    static const std::vector<std::uint32_t> pixels = DrawUpgradeIcon(Size, Bits);
    return pixels.data();
}

constexpr qplat::IconImage kIconImages[] = {
    {48, 4, &IconPixels<48, 4>},   {32, 4, &IconPixels<32, 4>},   {16, 4, &IconPixels<16, 4>},
    {48, 8, &IconPixels<48, 8>},   {32, 8, &IconPixels<32, 8>},   {16, 8, &IconPixels<16, 8>},
    {48, 32, &IconPixels<48, 32>}, {32, 32, &IconPixels<32, 32>}, {16, 32, &IconPixels<16, 32>},
};

constexpr qplat::IconGroup kIcons[] = {{IDR_MAINFRAME, kIconImages}};

constexpr qplat::VersionString kVersionStrings[] = {
    {"Comments", ""},
    {"CompanyName", ""},
    {"FileDescription", "Qintara升级"},
    {"FileVersion", "1, 5, 0, 1"},
    {"InternalName", "Qintara"},
    {"LegalCopyright", "版权所有 (C) 2024 Qintara 设备有限公司"},
    {"LegalTrademarks", ""},
    {"OriginalFilename", "Qintara.EXE"},
    {"PrivateBuild", ""},
    {"ProductName", "Qintara升级"},
    {"ProductVersion", "1, 5, 0, 1"},
    {"SpecialBuild", ""},
};

constexpr DWORD kFileOsWindows32 = 0x00000004u;  // VOS__WINDOWS32
constexpr DWORD kFileTypeApp = 0x00000001u;      // VFT_APP

constexpr qplat::VersionInfo kVersion = {
    {1, 5, 0, 1}, {1, 5, 0, 1},    kFileOsWindows32, kFileTypeApp,
    "080404b0",   kVersionStrings, kLanguage,
    1200,  // Unicode
};

// Any architecture, so that a 64-bit build binds common controls 6 rather than version 5. The
// program's texts are UTF-8; the class-library layer hands them to the system as UTF-16, and the
// UTF-8 active code page (honoured from Windows 10 1903 on) makes the few narrow calls left (the
// runtime's file names, the command line) read them as they are too. DPI aware for the system's
// DPI: the dialogs are laid out in dialog units, which follow the font, so they take the DPI the
// session started with; on a monitor of another DPI Windows scales the window. The versions it
// runs on: Windows 7 to 11.
constexpr const char* kManifest = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
<assemblyIdentity
    name="test.exe"
    processorArchitecture="*"
    version="5.1.0.0"
    type="win32"/>
<description>Test Application</description>
<dependency>
    <dependentAssembly>
        <assemblyIdentity
            type="win32"
            name="Microsoft.Windows.Common-Controls"
            version="6.0.0.0"
            processorArchitecture="*"
            publicKeyToken="6595b64144ccf1df"
            language="*"
        />
    </dependentAssembly>
</dependency>
<compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">
    <application>
        <supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>
        <supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>
        <supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>
        <supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>
    </application>
</compatibility>
<application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
        <dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>
        <dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">system</dpiAwareness>
        <activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>
    </windowsSettings>
</application>
</assembly>
)";

constexpr qplat::ResourceModule kModule = {
    kLanguage, kDialogs, kStrings, kIcons, &kVersion, 1, kManifest,
};

}  // namespace

const qplat::ResourceModule& UpgradeResources() {
    return kModule;
}
