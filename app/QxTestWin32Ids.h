// Control identifiers of the Win32 window, for the window and for the
// programs that drive it through its messages in tests.
#pragma once

namespace qx::win32 {

inline constexpr char WindowClass[] = "TForm1";
enum ControlId : int {
  IdMemo1 = 101,
  IdEdit4,
  IdButton4,
  IdButton5,
  IdSocksHostEdit,
  IdProxyItem0,  // .. IdProxyItem0 + 3
};

}  // namespace qx::win32
