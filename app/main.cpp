#include "platform/afxwin.h"
#include "res/UpgradeRes.h"

int main(int argc, char** argv) {
    qplat::RegisterResources(&UpgradeResources());
    return AfxWinMain(argc, argv);
}
