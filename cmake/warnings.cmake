# Warning flags shared by every target of the project.
function(vxtof_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VXTOF_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
