// qintara-devsim: the simulated device on a pty, for trying the tool without hardware.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <system_error>

#include "tools/devsim/CommandLine.h"
#include "tools/devsim/DeviceLink.h"
#include "tools/devsim/DeviceSimulator.h"
#include "tools/devsim/PortsDir.h"

int main(int argc, char** argv) {
    devsim::CommandLine cli;
    std::string error;
    if (!devsim::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), cli, error)) {
        std::cerr << "qintara-devsim: " << error << "\nTry 'qintara-devsim --help'.\n";
        return 2;
    }
    if (cli.help) {
        std::cout << devsim::kUsage;
        return 0;
    }
    if (cli.version) {
        std::cout << "qintara-devsim " << QINTARA_VERSION << "\n";
        return 0;
    }

    // Signals are taken by sigwait below, so every thread must have them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    // Threads started later inherit this mask, so it is set before the runner exists. A signal
    // that comes during setup stays pending until sigwait, instead of ending the process with the
    // link left behind.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<devsim::PtyLink> pty;
    try {
        pty = std::make_unique<devsim::PtyLink>();
    } catch (const std::system_error& e) {
        std::cerr << "qintara-devsim: cannot open a pty: " << e.what() << "\n";
        return 1;
    }
    // Kept as a string because pty is moved into the runner below, and the path is needed again to
    // remove the link.
    const std::string slave = pty->SlavePath();
    const std::string portsDir = cli.portsDir.empty() ? devsim::DefaultPortsDir() : cli.portsDir;
    // Link number 0 means that no link was asked for; CreatePortLink would refuse it as out of
    // range.
    if (cli.linkNumber != 0 && !devsim::CreatePortLink(portsDir, cli.linkNumber, slave, error)) {
        std::cerr << "qintara-devsim: " << error << "\n";
        return 1;
    }
    // Printed even when quiet, and flushed by std::endl, so that a script reading a pipe gets the
    // path at once.
    std::cout << slave << std::endl;
    if (cli.linkNumber != 0 && !cli.quiet)
        std::cout << "COM" << cli.linkNumber << " -> " << slave << " (in " << portsDir << ")"
                  << std::endl;

    devsim::DeviceSimulator simulator(cli.options);
    auto save = [&] {
        if (cli.savePath.empty())
            return;
        if (!simulator.WriteImage(cli.savePath))
            std::cerr << "qintara-devsim: cannot write " << cli.savePath << ": "
                      << std::strerror(errno) << "\n";
        else if (!cli.quiet)
            std::cout << "image written to " << cli.savePath << std::endl;
    };
    {
        // The inner scope destroys the runner before the link is removed, while the simulator and
        // the other objects its callback captures by reference still exist.
        devsim::DeviceRunner runner(simulator, std::move(pty), [&](const devsim::Output& out) {
            if (!cli.quiet)
                for (const std::string& line : out.log)
                    std::cout << line << std::endl;
            // The image is written on completion, not at exit, so a transfer that stops early
            // writes no file.
            if (out.imageCompleted)
                save();
            // SIGUSR1 is blocked, so it waits for sigwait even if main has not got there yet, and
            // the shutdown takes the same path as Ctrl+C.
            if (out.hangUp)
                ::kill(::getpid(), SIGUSR1);  // nothing left to serve
        });
        int received = 0;
        sigwait(&signals, &received);
    }
    if (cli.linkNumber != 0)
        devsim::RemovePortLink(portsDir, cli.linkNumber, slave);
    // A transfer cut off after two stored blocks reports "2 blocks stored"; without a header there
    // was no transfer to report.
    if (!simulator.ImageComplete() && !cli.savePath.empty() && simulator.HeaderSeen() && !cli.quiet)
        std::cout << "image incomplete: " << simulator.BlocksStored() << " blocks stored"
                  << std::endl;
    return 0;
}
