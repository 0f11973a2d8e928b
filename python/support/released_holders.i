// A proxy whose object was released by an explicit delete_X keeps a pointer
// object without an address.  Converting it to a base class would run the
// binding runtime's cast of shared holders, which copies the holder through
// that null address; such a proxy is converted to a null object instead, so
// the wrapper refuses it with its argument error like any released proxy.

%begin %{
#define SWIG_Python_ConvertPtrAndOwn zelvo_swig_convert_ptr_and_own_unchecked
%}

%header %{
#undef SWIG_Python_ConvertPtrAndOwn
#define SWIG_Python_ConvertPtrAndOwn zelvo_convert_ptr_and_own
SWIGINTERN int zelvo_convert_ptr_and_own(PyObject *obj, void **ptr, swig_type_info *ty, int flags, int *own) {
  SwigPyObject *sobj = (obj != NULL && obj != Py_None) ? SWIG_Python_GetSwigThis(obj) : NULL;
  if (sobj == NULL) return zelvo_swig_convert_ptr_and_own_unchecked(obj, ptr, ty, flags, own);
  if (sobj->ptr == NULL && ty != NULL && sobj->ty != ty && SWIG_TypeCheck(sobj->ty->name, ty)) {
    if (ptr) *ptr = NULL;
    if (own) *own = 0;
    return SWIG_OK;
  }
  // The pointer object found above, so that the proxy is looked into once.
  return zelvo_swig_convert_ptr_and_own_unchecked((PyObject *)sobj, ptr, ty, flags, own);
}
%}
