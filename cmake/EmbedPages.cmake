# vantrel_embed_pages(<target> <pages-dir>)
#
# Packs the page folder into the static library <target>_embedded_pages and links it to
# <target>: the folder's index.html and assets/*.js, assets/*.css as constant data,
# brotli-compressed under content-hashed names, with their script hashes (see
# tools/asset_packer/packer.hpp). Sources of <target> include "embedded_pages.hpp" and call
# `vantrel::pages::embedded_pages()`.
#
# Every file of the folder is a dependency, so an edited page is packed again; a file added
# to or removed from the folder makes the build re-run CMake first (CONFIGURE_DEPENDS).
function(vantrel_embed_pages target pages_dir)
  set(library ${target}_embedded_pages)
  get_filename_component(pages_dir "${pages_dir}" ABSOLUTE)
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${pages_dir}/*")
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${library}")
  file(MAKE_DIRECTORY "${out_dir}")
  add_custom_command(
    OUTPUT "${out_dir}/embedded_pages.cpp" "${out_dir}/embedded_pages.hpp"
    COMMAND vantrel-asset-packer "${pages_dir}" "${out_dir}/embedded_pages.cpp" "${out_dir}/embedded_pages.hpp"
    DEPENDS vantrel-asset-packer ${page_files}
    COMMENT "Packing the pages of ${pages_dir}"
    VERBATIM)
  add_library(${library} STATIC "${out_dir}/embedded_pages.cpp")
  target_include_directories(${library} PUBLIC "${out_dir}")
  target_link_libraries(${library} PUBLIC vantrel_acl)
  target_link_libraries(${target} PRIVATE ${library})
endfunction()
