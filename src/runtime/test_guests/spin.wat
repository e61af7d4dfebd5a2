;; Never finishes: a step whose cast can only end by running out of fuel or time, or by a cancel.
;; It first emits "spinning", so a watcher knows the loop is under way.
(module
  (import "ornavel" "emit" (func $emit (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "spinning")
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "run") (param $ptr i32) (param $len i32)
    (call $emit (i32.const 16) (i32.const 8))
    (loop $forever (br $forever))))
