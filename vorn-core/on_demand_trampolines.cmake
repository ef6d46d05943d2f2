# Trampolines for a C library the host cannot run without but need not open at
# start (vorn/core/on_demand.h, VORN_ON_DEMAND_TRAMPOLINES, says what the C++
# side defines). For each function named in a list, one per line (# starts a
# comment), the generated x86-64 assembly defines that function, hidden inside
# the executable, as a jump through a slot. Each slot first holds a stub that
# keeps every argument register (the vector ones too, and %al for variadic
# calls), asks <prefix>_resolve(index) for the real function, and jumps to it
# with the registers as they came; the resolver writes the slot, so later calls
# take one indirect jump. No signature is needed, and none can be got wrong.
#
#   vorn_on_demand_trampolines(TARGET PREFIX LIST)
#
# adds the generated file to TARGET's sources; <prefix>_slots and
# <prefix>_names are the hidden tables the resolver uses.

if(CMAKE_SCRIPT_MODE_FILE)
  file(STRINGS "${LIST}" lines)
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      message(FATAL_ERROR "${LIST}: not a function name: ${line}")
    endif()
    list(APPEND names "${line}")
  endforeach()
  list(LENGTH names count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${LIST} names no function")
  endif()

  set(slots "")
  set(strings "")
  set(table "")
  set(code "")
  set(index 0)
  foreach(name IN LISTS names)
    string(APPEND slots "  .quad .L${PREFIX}_first_${index}\n")
    string(APPEND strings ".L${PREFIX}_name_${index}: .asciz \"${name}\"\n")
    string(APPEND table "  .quad .L${PREFIX}_name_${index}\n")
    math(EXPR offset "${index} * 8")
    string(APPEND code
      "  .globl ${name}\n  .hidden ${name}\n  .type ${name}, @function\n  .p2align 4\n"
      "${name}:\n  .cfi_startproc\n  endbr64\n  jmp *${PREFIX}_slots+${offset}(%rip)\n"
      ".L${PREFIX}_first_${index}:\n  endbr64\n  movl $${index}, %r11d\n  jmp .L${PREFIX}_resolve\n"
      "  .cfi_endproc\n  .size ${name}, .-${name}\n")
    math(EXPR index "${index} + 1")
  endforeach()

  file(WRITE "${OUT}.new"
"# Generated from ${LIST} by vorn-core/on_demand_trampolines.cmake.
  .section .note.GNU-stack,\"\",@progbits

  .data
  .p2align 3
  .globl ${PREFIX}_slots
  .hidden ${PREFIX}_slots
${PREFIX}_slots:
${slots}
  .section .rodata.str1.1,\"aMS\",@progbits,1
${strings}
  .section .data.rel.ro,\"aw\"
  .p2align 3
  .globl ${PREFIX}_names
  .hidden ${PREFIX}_names
${PREFIX}_names:
${table}
  .text
${code}
# A function's first call: %r11d is its index. The return address is on the
# stack as the caller left it, so the real function returns to the caller.
  .p2align 4
.L${PREFIX}_resolve:
  .cfi_startproc
  .cfi_def_cfa_offset 8
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  pushq %r10
  subq $128, %rsp
  movaps %xmm0, 0(%rsp)
  movaps %xmm1, 16(%rsp)
  movaps %xmm2, 32(%rsp)
  movaps %xmm3, 48(%rsp)
  movaps %xmm4, 64(%rsp)
  movaps %xmm5, 80(%rsp)
  movaps %xmm6, 96(%rsp)
  movaps %xmm7, 112(%rsp)
  movl %r11d, %edi
  call ${PREFIX}_resolve
  movq %rax, %r11
  movaps 0(%rsp), %xmm0
  movaps 16(%rsp), %xmm1
  movaps 32(%rsp), %xmm2
  movaps 48(%rsp), %xmm3
  movaps 64(%rsp), %xmm4
  movaps 80(%rsp), %xmm5
  movaps 96(%rsp), %xmm6
  movaps 112(%rsp), %xmm7
  addq $128, %rsp
  popq %r10
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  popq %rbp
  .cfi_def_cfa %rsp, 8
  jmp *%r11
  .cfi_endproc
")
  file(RENAME "${OUT}.new" "${OUT}")
  return()
endif()

function(vorn_on_demand_trampolines target prefix list)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${prefix}_trampolines.S)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list} -DPREFIX=${prefix} -DOUT=${out} -P ${script}
    DEPENDS ${list} ${script}
    COMMENT "Trampolines for the functions in ${list}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
