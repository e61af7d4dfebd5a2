;; Imports log, and its one function body does not validate (an add with nothing on the stack). Built
;; with --no-check: the engine's validator is what must refuse it.
(module
  (import "ornavel" "log" (func (param i32 i32) (result i64)))
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.add))
  (func (export "run") (param i32 i32)))
