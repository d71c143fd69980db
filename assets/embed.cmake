# Embedding files in the executable at build time: an assembler .incbin, so a
# file of any size costs the build nothing but a copy (no generated C array
# for the compiler to parse).
#
# nebu_embed_file(TARGET NAME FILE) adds to TARGET the symbols
#   const unsigned char nebu_embed_<NAME>_data[];
#   const unsigned long long nebu_embed_<NAME>_size;
# and rebuilds the object when FILE changes.
enable_language(ASM)

function(nebu_embed_file target name file)
  get_filename_component(abs "${file}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${name}.S")
  if(WIN32)
    set(section ".section .rdata,\"dr\"")
    set(stack "")
  else()
    set(section ".section .rodata.nebu_embed_${name},\"a\"")
    set(stack ".section .note.GNU-stack,\"\",@progbits")
  endif()
  file(CONFIGURE OUTPUT "${out}" CONTENT
"  ${section}
  .global nebu_embed_${name}_data
  .global nebu_embed_${name}_size
  .balign 16
nebu_embed_${name}_data:
  .incbin \"${abs}\"
nebu_embed_${name}_end:
  .balign 8
nebu_embed_${name}_size:
  .quad nebu_embed_${name}_end - nebu_embed_${name}_data
  ${stack}
")
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${abs}")
  target_sources(${target} PRIVATE "${out}")
endfunction()
