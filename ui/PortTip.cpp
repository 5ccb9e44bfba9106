// The port list's tooltip: the selected port's adapter as the system knows it (maker, product,
// USB ids, serial number, stable name, who else has it open), or the demo device for what it is.
// A COM number can move when adapters are replugged; this is how a user tells which one it is.
#include <string>

#include "platform/port_identity.h"
#include "ui/UpgradeDlg.h"

namespace {

std::string PortTipText(const qplat::PortIdentity& port) {
    if (port.isVirtual) {
        return port.comName + ": 演示设备 (the demo device: simulated inside this program)";
    }
    std::string text = port.comName + ": " + port.device;
    if (port.IsUsb()) {
        std::string name = port.manufacturer;
        if (!port.product.empty() && port.product.rfind(port.manufacturer, 0) != 0) {
            if (!name.empty())
                name += ' ';
            name += port.product;
        } else if (!port.product.empty()) {
            name = port.product;
        }
        // Appended piece by piece: GCC 12 misreads "literal" + std::string at -O3.
        text += '\n';
        text += name.empty() ? std::string("USB serial adapter") : name;
        text += " (USB ";
        text += port.vendorId;
        text += ':';
        text += port.productId;
        text += ')';
        if (!port.serialNumber.empty()) {
            text += "\nserial number ";
            text += port.serialNumber;
        }
    }
    if (!port.stableName.empty()) {
        text += '\n';
        text += port.stableName;
    }
    for (const qplat::PortHolder& user : port.holders) {
        text += "\nin use by process ";
        text += std::to_string(user.pid);
        text += " (";
        text += user.name;
        text += ')';
    }
    return text;
}

}  // namespace

void CUpgradeDlg::UpdatePortTip() {
    if (m_portCombo.m_hWnd == nullptr) {
        return;
    }
    std::string text;
    const int selected = m_portCombo.GetCurSel();
    if (selected != CB_ERR) {
        CString name;
        m_portCombo.GetLBText(selected, name);
        if (const auto port = qplat::IdentifyPort(PortNameOf(name).str())) {
            text = PortTipText(*port);
        }
    }
    if (!m_portTipAdded) {
        m_portTipAdded = m_portTip.Create(this) && m_portTip.AddTool(&m_portCombo, text.c_str());
    } else {
        m_portTip.UpdateTipText(text.c_str(), &m_portCombo);
    }
}

BOOL CUpgradeDlg::PreTranslateMessage(MSG* msg) {
    m_portTip.RelayEvent(msg);
    return CDialog::PreTranslateMessage(msg);
}
