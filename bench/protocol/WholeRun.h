// One whole 524,288-byte upgrade to a simulated device through a COM port, measured: wall time
// against the protocol's own floor, this (the uploading) process's CPU time, and the run split
// into its phases (the opening exchanges, the blocks, the final wait), so that time beyond the
// floor can be placed. Where the device runs and how it is reached is the caller's: each
// platform's main starts or finds it.
//
// The floor is what the protocol itself spends: the 50 ms wait before every block, the wire time
// when paced, and the final wait. The simulated device leaves the final wait unanswered, so that
// read ends after the port's 500 ms without a byte (the run allows it 1,000 ms).
#pragma once

namespace wholerun {

// Fills the image buffer with a pattern that differs in every block.
void FillImage();

// Runs the upgrade on COM<comNumber> and prints its rows under `label`. paceBaud: the rate the
// device paces its line at (0: unpaced, the port then set to 115,200). True when the run ended in
// success.
bool MeasureRun(const char* label, int comNumber, unsigned paceBaud);

}  // namespace wholerun
