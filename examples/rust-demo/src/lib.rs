//! Smallest useful native entry: one C-ABI function the host can call.

/// Adds two integers, wrapping on overflow so the host never sees a panic.
#[no_mangle]
pub extern "C" fn dravik_demo_add(a: i32, b: i32) -> i32 {
    a.wrapping_add(b)
}
