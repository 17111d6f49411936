// The mark drawn beside a model option: a lettered badge per vendor, and a generic model icon
// for options without one (the automatic choice, unrecognised models).
import SmartToyOutlinedIcon from '@mui/icons-material/SmartToyOutlined';
import type { ModelVendor } from '../model/turnOptions';

const VENDOR_MARKS: Record<ModelVendor, { letter: string; color: string; name: string }> = {
  anthropic: { letter: 'A', color: '#b4643c', name: 'Anthropic' },
  deepseek: { letter: 'D', color: '#4d6bfe', name: 'DeepSeek' },
  gemini: { letter: 'G', color: '#3b82f6', name: 'Gemini' },
  kimi: { letter: 'K', color: '#111827', name: 'Kimi' },
  minimax: { letter: 'M', color: '#e11d48', name: 'MiniMax' },
  openai: { letter: 'O', color: '#10a37f', name: 'OpenAI' },
  qwen: { letter: 'Q', color: '#6d28d9', name: 'Qwen' },
  zhipu: { letter: 'Z', color: '#2563eb', name: 'Zhipu' },
};

export function VendorIcon({ vendor, size = 16 }: { vendor: ModelVendor | null; size?: number }) {
  if (!vendor) return <SmartToyOutlinedIcon sx={{ fontSize: size }} data-vendor="generic" aria-hidden />;
  const mark = VENDOR_MARKS[vendor];
  return (
    <svg width={size} height={size} viewBox="0 0 16 16" role="img" aria-label={mark.name} data-vendor={vendor}>
      <rect width="16" height="16" rx="4" fill={mark.color} />
      <text x="8" y="11.5" textAnchor="middle" fontSize="10" fontWeight="700" fontFamily="system-ui, sans-serif" fill="#fff">
        {mark.letter}
      </text>
    </svg>
  );
}
