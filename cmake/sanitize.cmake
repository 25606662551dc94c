# Sanitizer builds: the whole tree, library, virtual camera and tests, is instrumented.
if(VXTOF_SANITIZE)
  add_compile_options(-fsanitize=${VXTOF_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VXTOF_SANITIZE})
endif()
