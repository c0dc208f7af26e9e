#pragma once
// The native message box through which the desktop shell reports fatal failures. A box has no
// owner window and blocks only the calling thread until it is dismissed.
#include <string_view>

namespace morvat::platform {

// Style values, as the message-box call of the original desktop program takes them.
enum class MessageIcon : int {
  Error = 16,        // error icon, one OK button
  Information = 64,  // information icon, one OK button
};

class MessageBox {
 public:
  virtual ~MessageBox() = default;
  // Shows the box and returns once the user has dismissed it: true. False, at once, when no box
  // can be shown here (no display); the caller then reports the text another way. Never throws.
  virtual bool show(std::string_view text, std::string_view title, MessageIcon icon) noexcept = 0;
};

// For a process without a display (and for the server build without a window toolkit): never
// shows anything.
class NoDialogMessageBox final : public MessageBox {
 public:
  bool show(std::string_view, std::string_view, MessageIcon) noexcept override { return false; }
};

}  // namespace morvat::platform
