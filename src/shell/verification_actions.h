// Connects the verification buttons of the main window to a Verifier.
#pragma once

#include "verify/verifier.h"

#include <memory>

namespace kestrova::shell {

class MainWindow;

/// Connects 按钮_开始验证 and 按钮_暂停验证 to a new Verifier over the
/// window's port and returns it (it lives as long as its threads need it).
/// The end of a run works on the list in slices of 4 ms, and probe threads
/// run ten steps nicer than the UI thread, as batch threads, unless
/// `options` says otherwise.
std::shared_ptr<verify::Verifier> connect_verification(MainWindow& window,
                                                       verify::VerifierOptions options = {});

} // namespace kestrova::shell
