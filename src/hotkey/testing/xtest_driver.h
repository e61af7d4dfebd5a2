#pragma once
// Synthetic user input for integration tests, kept apart so Xlib's macros stay out of test code.
namespace korvana::hotkey::testing {

class XTestDriver {
public:
    XTestDriver();
    ~XTestDriver();
    bool ok() const { return m_dpy != nullptr; }
    void shift(bool down);
    void button(unsigned b);  // press and release
    void move_pointer(int x, int y);

private:
    void* m_dpy = nullptr;
};

}  // namespace korvana::hotkey::testing
