;; Emits its input back: a module the sandbox accepts, so the cache has something real to compile.
(module
  (import "ornavel" "emit" (func $emit (param i32 i32)))
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "run") (param $ptr i32) (param $len i32)
    (call $emit (local.get $ptr) (local.get $len))))
