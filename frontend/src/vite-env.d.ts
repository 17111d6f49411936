/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Download host of the user guide for the "stage" and "cn" regions. */
  readonly VITE_USER_GUIDE_HOST_CN?: string;
  /** Download host of the user guide for every other region. */
  readonly VITE_USER_GUIDE_HOST_INTL?: string;
  /** Web host of the search service whose figure links are rewritten. */
  readonly VITE_SEARCH_WEB_HOST?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
