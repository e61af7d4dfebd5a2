;; Imports log before fetch; with a requirements section declaring neither it must be refused for log.
(module
  (import "ornavel" "log" (func (param i32 i32) (result i64)))
  (import "ornavel" "fetch" (func (param i32 i32) (result i64)))
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32)))
