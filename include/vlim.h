/*
 * vlim: the C interface of the vlim messaging engine.
 *
 * A host drives the engine only through the functions declared here. The
 * interface is being built; this header will list every exported function
 * with the threads it may be called from and who releases what it returns.
 */
#ifndef VLIM_H
#define VLIM_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* VLIM_H */
