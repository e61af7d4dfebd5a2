;; Never finishes: a step whose cast can only end by running out of fuel.
(module
  (import "ornavel" "emit" (func $emit (param i32 i32)))
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "run") (param $ptr i32) (param $len i32)
    (call $emit (local.get $ptr) (i32.const 0))
    (loop $forever (br $forever))))
