// Build settings of the maker's hosts that the pages name directly. The deployment sets
// them as VITE_ variables at build time; the placeholders keep a plain build working.

const setting = (value: string | undefined, placeholder: string) => {
  const trimmed = value?.trim();
  return trimmed ? trimmed : placeholder;
};

/** Download host of the user guide for the regions "stage" and "cn". */
export const USER_GUIDE_HOST_CN = setting(import.meta.env.VITE_USER_GUIDE_HOST_CN, 'download.halvet.example.cn');
/** Download host of the user guide for every other region. */
export const USER_GUIDE_HOST_INTL = setting(import.meta.env.VITE_USER_GUIDE_HOST_INTL, 'download.halvet.example.com');
/** Web host of the search service, whose figure links the external-link opener rewrites. */
export const SEARCH_WEB_HOST = setting(import.meta.env.VITE_SEARCH_WEB_HOST, 'search.halvet.example.com').toLowerCase();
