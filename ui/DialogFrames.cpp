// The dialog's frame operations: the protocol's frames on its port, read in the layout of the
// selected device model.
#include "protocol/Frames.h"
#include "ui/UpgradeDlg.h"

int CUpgradeDlg::SendFrame(int command, const BYTE* payload, int length) {
    return SendFrameOn(m_port, command, payload, length);
}

int CUpgradeDlg::ReceiveReply(int expectedCommand, BYTE dataLength, BYTE* destination,
                              UINT timeoutMs, ReplyDetail* detail) {
    return ReceiveReplyOn(m_port, m_modelIndex, expectedCommand, dataLength, destination, timeoutMs,
                          nullptr, detail);
}
