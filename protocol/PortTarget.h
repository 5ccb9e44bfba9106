// A run target whose frames go over a port object of its own, read in one device model's layout:
// what every front-end but the dialog needs (the dialog's port and model are its members). The
// controls and messages are left to the front-end.
#pragma once

#include "protocol/Frames.h"
#include "protocol/UpgradeRun.h"
#include "serial/port/ComPort.h"

class CPortUpgradeTarget : public CUpgradeTarget {
  public:
    // MODEL_ORVIK is the model the dialog's fixed selector names.
    explicit CPortUpgradeTarget(int modelIndex = MODEL_ORVIK) : m_modelIndex(modelIndex) {
        m_port.m_options = PORT_OVERLAPPED;
    }

    CComPort& Port() override { return m_port; }
    // Frames are counted per target, from the program's starting value, so that runs side by
    // side each number their own.
    int SendFrame(int command, const BYTE* payload, int length) override {
        return SendFrameOn(m_port, m_frameSequence, command, payload, length, m_frameObserver);
    }
    int ReceiveReply(int expectedCommand, BYTE dataLength, BYTE* destination,
                     UINT timeoutMs) override {
        return ReceiveReplyOn(m_port, m_modelIndex, expectedCommand, dataLength, destination,
                              timeoutMs, m_frameObserver, &m_lastReply);
    }
    bool LastReply(ReplyDetail& detail) override {
        detail = m_lastReply;
        return true;
    }
    // Told of every frame and reply from now on; null for none (the default).
    void SetFrameObserver(CFrameObserver* observer) { m_frameObserver = observer; }

  protected:
    CComPort m_port;
    const int m_modelIndex;
    BYTE m_frameSequence = 0;
    CFrameObserver* m_frameObserver = nullptr;
    ReplyDetail m_lastReply;
};
