// QxTest for Windows: the window in native Win32 controls, driving the same
// form (app/TestForm) as the Qt window. Start-up and shut-down run in an
// explicit order here, as in QxTest.cpp.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/QxTestWin32Ids.h"
#include "app/TestForm.h"
#include "hit/Integers.h"
#include "net/IdStackWindows.h"
#include "tls/IdSSLOpenSSLHeaders.h"

// Last: the Windows headers define many names as macros.
#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

namespace qx::win32 {

namespace {

// The form's controls, placed at 96 dots per inch and scaled to the screen.
class TWin32Form final : public TTestFormView {
 public:
  explicit TWin32Form(std::vector<std::string> args) : form_(*this, std::move(args)) {}

  bool Create(HINSTANCE instance);
  TTestForm& Form() { return form_; }
  HWND Handle() const { return window_; }

  std::string ServerText() const override { return TextOf(edit4_); }
  void SetServerText(const std::string& text) override { SetWindowTextA(edit4_, text.c_str()); }
  std::string ProxyText() const override { return TextOf(socksHostEdit_); }
  int ProxyIndex() const override;
  int LogLineCount() const override;
  void AddLogLine(const std::string& line) override;
  void ClearLog() override { SetWindowTextA(memo1_, ""); }
  void SetBusy(bool busy) override;
  void ProcessPendingMessages() override;
  void Terminate(int code) override;

  LRESULT WindowMessage(UINT message, WPARAM wParam, LPARAM lParam);

 private:
  static std::string TextOf(HWND control);
  int Scale(int pixels) const { return MulDiv(pixels, dpi_, 96); }
  HWND Control(const char* kind, const char* caption, DWORD style, DWORD exStyle,
               const TFormControl& place, int id, int originX, int originY);
  void Layout(int width, int height);

  TTestForm form_;
  HWND window_ = nullptr;
  HWND memo1_ = nullptr, panel1_ = nullptr, edit4_ = nullptr, socksHostEdit_ = nullptr;
  HWND button4_ = nullptr;
  std::vector<std::pair<HWND, TFormControl>> panelControls_;  // moved with the panel
  HWND proxyItems_[4] = {};
  HFONT font_ = nullptr;
  int dpi_ = 96;
  bool busy_ = false;
};

// Messages that arrive before CreateWindowExA returns find window_ still null, fail the handle
// check and go to DefWindowProcA; the child controls have classes of their own and never reach
// WindowProc.
TWin32Form* gForm = nullptr;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (gForm && gForm->Handle() == window) return gForm->WindowMessage(message, wParam, lParam);
  return DefWindowProcA(window, message, wParam, lParam);
}

// Returns false when the class cannot be registered or the main window cannot be created;
// RunWindow then ends the program with 1.
bool TWin32Form::Create(HINSTANCE instance) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  // The dots per inch must be known before any size is scaled, the window's frame included.
  HDC screen = GetDC(nullptr);
  dpi_ = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);

  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
  // A system colour index plus one is the Win32 way of naming that colour as a class brush.
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = WindowClass;
  if (!RegisterClassExA(&windowClass)) return false;

  const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  // The client area is scaled first, then AdjustWindowRectEx grows it by the caption and borders,
  // so the inside of the window gets exactly the scaled ClientWidth by ClientHeight.
  RECT frame{0, 0, Scale(ClientWidth), Scale(ClientHeight)};
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  window_ = CreateWindowExA(0, WindowClass, WindowCaption, style,
                            (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                            (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height, nullptr,
                            nullptr, instance, nullptr);
  if (!window_) return false;

  NONCLIENTMETRICSA metrics{};
  metrics.cbSize = sizeof metrics;
  if (SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
    // A negative height asks for the character height in pixels: 8 points at 96 dots per inch is
    // MulDiv(8, 96, 72) = 11, so -11.
    metrics.lfMessageFont.lfHeight = -MulDiv(8, dpi_, 72);
    font_ = CreateFontIndirectA(&metrics.lfMessageFont);
  }

  // Created in tab order (the log, Edit4, Button4, Button5, SocksHostEdit,
  // the proxy items); the panel and bevels first, so that they lie beneath.
  const int panelTop = ClientHeight - PanelHeight;
  // The panel goes through Control as well, so it lands in panelControls_ at 0, 0 relative to the
  // panel, and Layout stretches it to the window's width.
  panel1_ = Control("STATIC", "", SS_ETCHEDFRAME, 0, {"", 0, 0, ClientWidth, PanelHeight}, 0, 0,
                    panelTop);
  Control("STATIC", "", SS_ETCHEDFRAME, 0, Bevel1Control, 0, 0, panelTop);
  Control("STATIC", "", SS_ETCHEDFRAME, 0, Bevel2Control, 0, 0, panelTop);
  Control("STATIC", Label1Control.Caption, SS_LEFT, 0, Label1Control, 0, 0, panelTop);
  Control("STATIC", Label2Control.Caption, SS_LEFT, 0, Label2Control, 0, 0, panelTop);
  Control("BUTTON", ProxyGroupControl.Caption, BS_GROUPBOX, 0, ProxyGroupControl, 0, 0, panelTop);

  // Created directly rather than through Control, so the log is not in panelControls_ and Layout
  // sizes it on its own.
  memo1_ =
      CreateWindowExA(WS_EX_CLIENTEDGE, "EDIT", "",
                      WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE |
                          ES_AUTOVSCROLL | ES_WANTRETURN,
                      0, 0, Scale(ClientWidth), Scale(panelTop), window_,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(IdMemo1)), nullptr, nullptr);
  SendMessageA(memo1_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
  // A limit of 0 lifts the edit's default text limit, so the log can keep growing.
  SendMessageA(memo1_, EM_SETLIMITTEXT, 0, 0);
  edit4_ = Control("EDIT", Edit4Control.Caption, WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE,
                   Edit4Control, IdEdit4, 0, panelTop);
  button4_ = Control("BUTTON", Button4Control.Caption, WS_TABSTOP | BS_DEFPUSHBUTTON, 0,
                     Button4Control, IdButton4, 0, panelTop);
  Control("BUTTON", Button5Control.Caption, WS_TABSTOP | BS_PUSHBUTTON, 0, Button5Control,
          IdButton5, 0, panelTop);
  socksHostEdit_ = Control("EDIT", SocksHostEditControl.Caption, WS_TABSTOP | ES_AUTOHSCROLL,
                           WS_EX_CLIENTEDGE, SocksHostEditControl, IdSocksHostEdit, 0, panelTop);
  // The items' origin is the group box, so their places are relative to it; only the first has
  // WS_GROUP and WS_TABSTOP, so Tab stops once at the group and the arrow keys move between the
  // four.
  for (int i = 0; i < 4; ++i) {
    const TFormControl item = ProxyItemControl(i);
    proxyItems_[i] = Control(
        "BUTTON", item.Caption, BS_AUTORADIOBUTTON | (i == 0 ? WS_GROUP | WS_TABSTOP : 0), 0, item,
        IdProxyItem0 + i, ProxyGroupControl.Left, ProxyGroupControl.Top + panelTop);
  }
  // Item 0 checked matches what ProxyIndex reports for a fresh window.
  SendMessageA(proxyItems_[0], BM_SETCHECK, BST_CHECKED, 0);
  return true;
}

// Every control made here is recorded with its place in unscaled 96-dpi units relative to the
// panel's top: a radio item, with originY = ProxyGroupControl.Top + panelTop, is stored at top
// ProxyGroupControl.Top + item.Top.
HWND TWin32Form::Control(const char* kind, const char* caption, DWORD style, DWORD exStyle,
                         const TFormControl& place, int id, int originX, int originY) {
  HWND control = CreateWindowExA(
      exStyle, kind, caption, WS_CHILD | WS_VISIBLE | style, Scale(originX + place.Left),
      Scale(originY + place.Top), Scale(place.Width), Scale(place.Height), window_,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
  // Without a font (SystemParametersInfoA failed) the controls keep their default font.
  if (font_) SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  // Kept relative to the panel, which moves with the window's bottom edge.
  const int panelTop = ClientHeight - PanelHeight;
  panelControls_.push_back(
      {control,
       {caption, originX + place.Left, originY - panelTop + place.Top, place.Width, place.Height}});
  return control;
}

// The panel keeps its height at the bottom; the log takes the rest.
void TWin32Form::Layout(int width, int height) {
  // Everything here is in screen pixels; the log's height is clamped at 0 when the window is
  // shorter than the panel.
  const int panelTop = height - Scale(PanelHeight);
  if (memo1_) MoveWindow(memo1_, 0, 0, width, std::max(0, panelTop), TRUE);
  for (auto& [control, place] : panelControls_) {
    // Only the panel follows the window's width; every other control keeps its scaled width.
    const int w = control == panel1_ ? width : Scale(place.Width);
    MoveWindow(control, Scale(place.Left), panelTop + Scale(place.Top), w, Scale(place.Height),
               TRUE);
  }
}

std::string TWin32Form::TextOf(HWND control) {
  // One more byte than the length leaves room for the terminating zero GetWindowTextA writes.
  std::string text(static_cast<std::size_t>(GetWindowTextLengthA(control)) + 1, '\0');
  // Shrinks to the count actually copied, which can be less than the length reported before.
  text.resize(static_cast<std::size_t>(
      GetWindowTextA(control, text.data(), static_cast<int>(text.size()))));
  return text;
}

int TWin32Form::ProxyIndex() const {
  for (int i = 0; i < 4; ++i)
    if (SendMessageA(proxyItems_[i], BM_GETCHECK, 0, 0) == BST_CHECKED) return i;
  return -1;
}

// Counts the "\r\n" separators plus one, so "a\r\nb" gives 2; AddLogLine joins lines with exactly
// that separator, so each added line counts once.
int TWin32Form::LogLineCount() const {
  const std::string text = TextOf(memo1_);
  if (text.empty()) return 0;
  int lines = 1;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
    ++lines;
  return lines;
}

// Putting the caret at the end and replacing the empty selection appends without rewriting the
// whole text; the separator is left out for the first line so the log does not start blank.
void TWin32Form::AddLogLine(const std::string& line) {
  const int length = GetWindowTextLengthA(memo1_);
  SendMessageA(memo1_, EM_SETSEL, length, length);
  const std::string text = (length > 0 ? "\r\n" : "") + line;
  SendMessageA(memo1_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

// The cursor changes at once, and WM_SETCURSOR keeps the wait cursor for as long as busy_ is set.
void TWin32Form::SetBusy(bool busy) {
  busy_ = busy;
  SetCursor(LoadCursor(nullptr, busy ? IDC_WAIT : IDC_ARROW));
}

// Handles messages the way the main loop does, IsDialogMessageA included, so Tab and Enter behave
// alike during a test.
void TWin32Form::ProcessPendingMessages() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      // A WM_QUIT taken here is posted again so that the loop in RunWindow still sees it and ends
      // with its code.
      PostQuitMessage(static_cast<int>(message.wParam));
      break;
    }
    if (!IsDialogMessageA(window_, &message)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
}

// When called before the message loop runs, the quit message is never read: RunWindow returns the
// form's TerminateCode first.
void TWin32Form::Terminate(int code) {
  ShowWindow(window_, SW_HIDE);
  PostQuitMessage(code);
}

LRESULT TWin32Form::WindowMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
          case IdButton4:
            form_.Button4Click();
            return 0;
          case IdButton5:
            form_.Button5Click();
            return 0;
        }
      }
      break;
    // IsDialogMessageA asks for the default button when Enter is pressed.
    case DM_GETDEFID:
      // Enter in a control that does not use it clicks the default button.
      return MAKELRESULT(IdButton4, DC_HASDEFID);
    case WM_SIZE:
      // WM_SIZE brings the new client width and height in pixels.
      Layout(LOWORD(lParam), HIWORD(lParam));
      return 0;
    case WM_SETCURSOR:
      // Without this, DefWindowProcA would set the class cursor (the arrow) whenever the mouse
      // moves.
      if (busy_) {
        SetCursor(LoadCursor(nullptr, IDC_WAIT));
        return TRUE;
      }
      break;
    case WM_CTLCOLORSTATIC:
      // The labels take the window's colour, as the panel does.
      SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    // Closing the window ends the loop in RunWindow with exit code 0.
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcA(window_, message, wParam, lParam);
}

int RunWindow(std::vector<std::string> args) {
  auto form = std::make_unique<TWin32Form>(std::move(args));
  // Set before Create so that WindowProc can route the window's messages to the form as soon as
  // window_ holds the handle.
  gForm = form.get();
  if (!form->Create(GetModuleHandleA(nullptr))) return 1;
  // The creation handler: the command-line test runs before the window is
  // shown; a failed one ends the program without it.
  form->Form().FormCreate();
  if (form->Form().TerminateCode() != 0) return form->Form().TerminateCode();
  ShowWindow(form->Handle(), SW_SHOWNORMAL);
  UpdateWindow(form->Handle());
  SetFocus(GetDlgItem(form->Handle(), IdEdit4));

  MSG message;
  int exitCode = 0;
  // GetMessageA returns 0 for WM_QUIT and -1 on failure; both end the loop, but only a WM_QUIT
  // supplies the exit code.
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    if (!IsDialogMessageA(form->Handle(), &message)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
  if (message.message == WM_QUIT) exitCode = static_cast<int>(message.wParam);
  // Cleared before the form is destroyed, so a late message reaches DefWindowProcA rather than a
  // freed form.
  gForm = nullptr;
  return exitCode;
}

}  // namespace

}  // namespace qx::win32

int main(int argc, char** argv) {
  // Each unit's start-up, in link order: only the big-integer store has one
  // (sockets and TLS are loaded by their first use).
  qx::HITInitialize();
  // The libraries are finalized only after the window and its form are gone, since RunWindow
  // destroys the form before returning.
  const int exitCode = qx::win32::RunWindow(std::vector<std::string>(argv + 1, argv + argc));
  // Shut-down in reverse order.
  qx::FinalizeSSLLibrary();
  qx::ShutdownSocketLibrary();
  qx::HITFinalize();
  return exitCode;
}
